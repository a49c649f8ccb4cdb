"""The service's page in a real browser: headless Chromium, driven by Selenium through
chromedriver, opens /, picks the letter sample through the page's file input, and finds the
rendered preview (the underlined title, the Greek letters, the page number) in its frame; the
Navy DIF file the page offers for download is the program's, byte for byte.

    page_test.py PROGRAM SOURCE_DIR     exits 77 (skipped) without chromium, chromedriver or
                                        Selenium
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def skip(why: str) -> None:
    print(f"skipped: {why} (scripts/setup.sh installs it)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
except ImportError:
    skip("python3-selenium is not installed")


def start_server(program: str, tmpdir: Path) -> tuple[subprocess.Popen[bytes], int]:
    env = dict(os.environ, TMPDIR=str(tmpdir))
    server = subprocess.Popen([program, "serve", "--listen", "127.0.0.1:0", "-j", "2"],
                              stderr=subprocess.PIPE, env=env)
    assert server.stderr is not None
    line = server.stderr.readline().decode()
    found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
    if not found:
        server.kill()
        raise AssertionError(f"the server did not start: {line!r}")
    return server, int(found.group(1))


def browser(profile: Path, downloads: Path) -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1000,1400"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses root otherwise
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def wait_for(condition, what: str, seconds: float = 30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def shown_frame(driver: webdriver.Chrome):
    """The frame once it holds a document; the page replaces its frame for each one."""
    try:
        frames = driver.find_elements(By.ID, "preview")
        return next((f for f in frames if f.get_attribute("srcdoc")), None)
    except StaleElementReferenceException:
        return None


def check_preview(driver: webdriver.Chrome) -> None:
    frame = wait_for(lambda: shown_frame(driver), "the preview")
    assert frame.get_attribute("sandbox") == "", "the frame lets nothing run"

    # The frame may still be loading what it showed before: look again from the top each time.
    def rendered_pages():
        driver.switch_to.default_content()
        driver.switch_to.frame(frame)
        return driver.find_elements(By.CSS_SELECTOR, "section.page")

    try:
        try:
            pages = wait_for(rendered_pages, "the rendered page")
        except AssertionError:
            driver.switch_to.default_content()
            driver.switch_to.frame(frame)
            inside = driver.page_source[:300]
            driver.switch_to.default_content()
            print(f"in the frame: {inside!r}")
            raise AssertionError("the frame shows no page; its srcdoc starts "
                                 f"{(frame.get_attribute('srcdoc') or '')[:300]!r}; "
                                 f"status: {driver.find_element(By.ID, 'status').text!r}")
        assert len(pages) == 1, len(pages)
        underlined = [u.text for u in driver.find_elements(By.TAG_NAME, "u")]
        assert "The Café on the Quay" in underlined, underlined
        text = pages[0].text
        for part in ("Σ x, πr and", "naïve", "£12½", "Zürich"):
            assert part in text, (part, text)
        numbers = [n.text for n in driver.find_elements(By.CSS_SELECTOR, ".header .page-number")]
        assert numbers == ["1"], numbers
        background = driver.execute_script(
            "return getComputedStyle(document.querySelector('section.page')).backgroundColor")
        assert background == "rgb(255, 255, 255)", f"the preview's style applies: {background}"
    finally:
        driver.switch_to.default_content()


def check_downloads(driver: webdriver.Chrome, downloads: Path, expected_dif: bytes) -> None:
    links = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#downloads a.download"),
                     "the download links")
    by_name = {a.get_attribute("download"): a for a in links}
    assert "letter.dif" in by_name, list(by_name)
    by_name["letter.dif"].click()
    dif = downloads / "letter.dif"
    wait_for(lambda: dif.exists() and dif.read_bytes() == expected_dif, "the downloaded Navy DIF")
    pdf = wait_for(lambda: [e for e in driver.find_elements(By.CSS_SELECTOR, "#downloads > *")
                            if "PDF" in e.text], "the PDF's entry")
    if "letter.pdf" in by_name:
        by_name["letter.pdf"].click()
        printed = downloads / "letter.pdf"
        wait_for(lambda: printed.exists() and printed.read_bytes().startswith(b"%PDF-"),
                 "the downloaded PDF")
    else:
        print(f"no PDF offered: {pdf[0].text}")


def main() -> int:
    program, source = sys.argv[1], Path(sys.argv[2])
    if not (shutil.which(CHROMIUM) and shutil.which(CHROMEDRIVER)):
        skip("chromium or chromium-driver is not installed")
    with tempfile.TemporaryDirectory(prefix="jqr18t-page-test-") as box:
        root = Path(box)
        for name in ("tmp", "downloads", "profile"):
            (root / name).mkdir()
        letter = root / "letter.int"
        subprocess.run([program, "encode", str(source / "examples/letter.jqn"), "-o", str(letter)],
                       check=True)
        subprocess.run([program, "convert", str(letter), str(root / "expected.dif")], check=True)
        server, port = start_server(program, root / "tmp")
        driver = None
        try:
            driver = browser(root / "profile", root / "downloads")
            driver.get(f"http://127.0.0.1:{port}/")
            driver.find_element(By.ID, "file").send_keys(str(letter))
            check_preview(driver)
            check_downloads(driver, root / "downloads", (root / "expected.dif").read_bytes())
            refused = [e["message"] for e in driver.get_log("browser")
                       if "Content Security Policy" in e["message"]]
            assert not refused, f"the page's own policy refused it something: {refused}"
        finally:
            if driver is not None:
                driver.quit()
            server.terminate()
            status = server.wait(timeout=30)
        assert status == 0, f"the server ended with {status}"
        left = list((root / "tmp").iterdir())
        assert not left, f"left in TMPDIR: {left}"
    print("the page converted, previewed and offered the letter")
    return 0


if __name__ == "__main__":
    sys.exit(main())
