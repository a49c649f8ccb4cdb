"""The service's page in a real browser: headless Chromium, driven by Selenium through
chromedriver.  It checks the page as a person uses it: the drop zone is a block of its own and
no element's box overlaps another's; the button that opens the file picker is reached with Tab
and opens it with Enter and with Space; axe-core, injected into the page, finds no serious or
critical violation before and after a document is shown.  Then it picks the letter sample and
finds the rendered preview (the underlined title, the Greek letters, the page number) in its
frame, sent once (its files are made when they are asked for), and the Navy DIF file the page
offers for download is the program's, byte for byte; an empty file, an image and a notation that
does not parse are told apart in words, with no download, and only the notation is sent.

    page_test.py PROGRAM SOURCE_DIR     exits 77 (skipped) without chromium, chromedriver,
                                        Selenium or axe-core (scripts/setup.sh installs them)
"""

from __future__ import annotations

import json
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
AXE = Path(__file__).parent / "browser/node_modules/axe-core/axe.min.js"


def skip(why: str) -> None:
    print(f"skipped: {why} (scripts/setup.sh installs it)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    skip("python3-selenium is not installed")


def start_server(program: str, tmpdir: Path,
                 access_log: Path) -> tuple[subprocess.Popen[bytes], int]:
    env = dict(os.environ, TMPDIR=str(tmpdir))
    server = subprocess.Popen([program, "serve", "--listen", "127.0.0.1:0", "-j", "2",
                               "--access-log", str(access_log)], stderr=subprocess.PIPE, env=env)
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


def status_text(driver: webdriver.Chrome) -> str:
    return driver.find_element(By.ID, "status").text


# Every pair of elements whose boxes overlap while neither holds the other.
OVERLAPS = """
const seen = [];
for (const e of document.body.querySelectorAll("*")) {
  const r = e.getBoundingClientRect();
  const style = getComputedStyle(e);
  if (r.width === 0 || r.height === 0 || style.visibility === "hidden") continue;
  if (["SCRIPT", "STYLE"].includes(e.tagName)) continue;
  seen.push([e, r]);
}
const found = [];
for (let i = 0; i < seen.length; i++) {
  for (let j = i + 1; j < seen.length; j++) {
    const [a, ra] = seen[i], [b, rb] = seen[j];
    if (a.contains(b) || b.contains(a)) continue;
    const x = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
    const y = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
    if (x > 0.5 && y > 0.5) {
      const name = (e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") +
                          (e.className ? "." + e.className : "");
      found.push(name(a) + " over " + name(b));
    }
  }
}
return found;
"""


def check_layout(driver: webdriver.Chrome, when: str) -> None:
    overlaps = driver.execute_script(OVERLAPS)
    assert not overlaps, f"{when}: boxes that overlap: {overlaps}"
    display = driver.execute_script(
        "return getComputedStyle(document.getElementById('drop')).display")
    assert display == "block", f"the drop zone is a block of its own, not {display}"


def check_accessibility(driver: webdriver.Chrome, axe: str, when: str) -> None:
    driver.execute_script(axe)
    driver.set_script_timeout(60)
    violations = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']})"
        "  .then((r) => done(r.violations.map((v) => ({id: v.id, impact: v.impact,"
        "        nodes: v.nodes.map((n) => n.target.join(' '))}))))"
        "  .catch((e) => done([{id: 'axe failed', impact: 'critical', nodes: [String(e)]}]));")
    grave = [v for v in violations if v["impact"] in ("serious", "critical")]
    assert not grave, f"{when}: axe-core finds {json.dumps(grave)}"
    if violations:
        print(f"{when}: axe-core's lesser findings: {[v['id'] for v in violations]}")


def check_keyboard(driver: webdriver.Chrome) -> None:
    """Tab reaches the button; Enter and Space open the file picker (the input is clicked)."""
    driver.execute_cdp_cmd("Page.setInterceptFileChooserDialog", {"enabled": True})
    driver.execute_script(
        "window.picks = 0;"
        "document.getElementById('file').addEventListener('click', () => window.picks++);")
    body = driver.find_element(By.TAG_NAME, "body")
    body.click()
    for _ in range(6):
        if driver.execute_script("return document.activeElement.id") == "pick":
            break
        driver.switch_to.active_element.send_keys(Keys.TAB)
    assert driver.execute_script("return document.activeElement.id") == "pick", \
        "Tab reaches the button that opens the picker"
    for key, picks in ((Keys.ENTER, 1), (Keys.SPACE, 2)):
        driver.switch_to.active_element.send_keys(key)
        wait_for(lambda: driver.execute_script("return window.picks") >= picks,
                 f"the picker opened by {key!r}", 5)
    driver.execute_cdp_cmd("Page.setInterceptFileChooserDialog", {"enabled": False})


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
            raise AssertionError("the frame shows no page; its srcdoc starts "
                                 f"{(frame.get_attribute('srcdoc') or '')[:300]!r}; "
                                 f"status: {status_text(driver)!r}")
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


def posted(access_log: Path) -> list[str]:
    """The paths of the POSTs the service has logged, in order."""
    lines = [json.loads(line) for line in access_log.read_text().splitlines() if line]
    return [line["path"] for line in lines if line["method"] == "POST"]


def check_one_upload(access_log: Path) -> None:
    """A document picked is sent once, for its preview; its files are made when asked for."""
    wait_for(lambda: posted(access_log), "the preview's request in the log")
    time.sleep(0.5)
    assert posted(access_log) == ["/preview"], f"sent more than once: {posted(access_log)}"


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


def check_refusals(driver: webdriver.Chrome, root: Path, access_log: Path) -> None:
    """An empty file, an image and a notation that does not parse: a sentence, no preview, no
    download; the empty file and the image are never sent."""
    empty = root / "empty.int"
    empty.write_bytes(b"")
    picture = root / "picture.png"
    picture.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
    unnamed = root / "photo.int"
    unnamed.write_bytes(b"\xff\xd8\xff\xe0" + bytes(range(256)) * 4)
    broken = root / "broken.jqn"
    broken.write_bytes(b'"fine"\n  {HNL | "never closed\n')
    before = len(posted(access_log))
    for path, words in ((empty, "empty.int is empty"), (picture, "picture.png is a PNG image"),
                        (unnamed, "photo.int is a JPEG image")):
        check_refused(driver, path, words)
    assert len(posted(access_log)) == before, f"sent: {posted(access_log)[before:]}"
    check_refused(driver, broken, "line 2, column")


def check_refused(driver: webdriver.Chrome, path: Path, words: str) -> None:
    driver.find_element(By.ID, "file").send_keys(str(path))
    said = wait_for(lambda: words in status_text(driver) and status_text(driver),
                    f"the words for {path.name}", 15)
    assert driver.find_element(By.ID, "status").get_attribute("class") == "problem", said
    assert not driver.find_elements(By.CSS_SELECTOR, "#downloads a"), \
        f"nothing to download after {path.name}"
    assert shown_frame(driver) is None, f"no preview after {path.name}"


def main() -> int:
    program, source = sys.argv[1], Path(sys.argv[2])
    if not (shutil.which(CHROMIUM) and shutil.which(CHROMEDRIVER)):
        skip("chromium or chromium-driver is not installed")
    if not AXE.exists():
        skip("axe-core is not installed in tests/programs/service/browser")
    axe = AXE.read_text()
    with tempfile.TemporaryDirectory(prefix="jqr18t-page-test-") as box:
        root = Path(box)
        for name in ("tmp", "downloads", "profile"):
            (root / name).mkdir()
        letter = root / "letter.int"
        subprocess.run([program, "encode", str(source / "examples/letter.jqn"), "-o", str(letter)],
                       check=True)
        subprocess.run([program, "convert", str(letter), str(root / "expected.dif")], check=True)
        server, port = start_server(program, root / "tmp", root / "access.log")
        driver = None
        try:
            driver = browser(root / "profile", root / "downloads")
            driver.get(f"http://127.0.0.1:{port}/")
            said = driver.find_element(By.ID, "drop").text
            assert "64 MiB" in said, f"the limit in MiB: {said!r}"
            check_layout(driver, "the empty page")
            check_accessibility(driver, axe, "the empty page")
            check_keyboard(driver)
            driver.find_element(By.ID, "file").send_keys(str(letter))
            check_preview(driver)
            check_one_upload(root / "access.log")
            check_downloads(driver, root / "downloads", (root / "expected.dif").read_bytes())
            check_layout(driver, "with a preview")
            check_accessibility(driver, axe, "with a preview")
            check_refusals(driver, root, root / "access.log")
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
    print("the page converted, previewed and offered the letter, and refused what it should")
    return 0


if __name__ == "__main__":
    sys.exit(main())
