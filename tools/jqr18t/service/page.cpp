// The page's markup, style and script, and the nonce that lets its one script run.  The
// preview of a client's document is shown in a sandboxed frame, where no script runs whatever
// the document holds; the page's own policy lets it talk to this service only.
#include "service/page.h"

#include <random>
#include <string_view>

#include "service/problems.h"
#include "service/tasks.h"

namespace jqr::service {
namespace {

// Builds the answer for the page at /, in one pass and with no state kept between calls.
// page_reply copies the two constant texts, swaps the capital placeholder words in the copies for
// this service's values, and joins them around a script element whose nonce also goes into the
// answer's policy. In the browser, the script posts a dropped file to /preview and shows the
// returned HTML in a new sandboxed frame. It then offers downloads, which post the same bytes to
// /convert or /pdf when clicked; a file that is already Navy DIF is handed back from memory.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>jqr18t: convert and preview a document</title>
<style>
body { margin: 0; font: 15px/1.4 "DejaVu Sans", sans-serif; color: #111; background: #eee; }
header { padding: 12px 24px; background: #234; color: #fff; }
header h1 { margin: 0; font-size: 18px; font-weight: 600; }
main { display: block; padding: 16px 24px; }
main > p { margin: 0 0 12px; max-width: 60em; }
#drop { display: block; margin: 0; border: 2px dashed #567; border-radius: 8px;
  padding: 24px; text-align: center; background: #fff; }
#drop.over { background: #e4eefa; border-color: #36a; }
#drop p { margin: 0 0 12px; }
#pick { font: inherit; padding: 6px 16px; border: 1px solid #345; border-radius: 4px;
  background: #234; color: #fff; cursor: pointer; }
#pick:focus-visible { outline: 3px solid #36a; outline-offset: 2px; }
#status { display: block; margin: 12px 0; min-height: 1.4em; }
#status.problem { color: #a00; }
#downloads { display: block; min-height: 1.4em; }
#downloads a, #downloads span { display: inline-block; margin-right: 18px; }
#downloads span { color: #555; }
#preview { display: block; box-sizing: border-box; width: 100%; height: 75vh;
  border: 1px solid #aaa; background: #d6d6d6; margin-top: 8px; }
</style>
</head>
<body>
<header><h1>jqr18t: convert and preview a document</h1></header>
<main>
<p>An intermediate document is what a host application writes: text with ESC GS tokens for its
formatting.  A Navy DIF document is what the filter makes of it, ready for the printer.  Drop
either here, or the readable notation as a .jqn file, to see how it prints.</p>
<div id="drop">
<p>Drop a document here (up to LIMIT), or</p>
<button id="pick" type="button">Choose a file</button>
<input id="file" type="file" hidden aria-hidden="true" tabindex="-1">
</div>
<div id="status" role="status" aria-live="polite"></div>
<div id="downloads"></div>
<iframe id="preview" sandbox title="print preview"></iframe>
</main>
)";

// Sends the file to this service only, and shows what comes back as text or in the frame.
constexpr std::string_view kScript = R"(
"use strict";
const drop = document.getElementById("drop");
const pick = document.getElementById("pick");
const input = document.getElementById("file");
const status = document.getElementById("status");
const downloads = document.getElementById("downloads");
let links = [];

// Each document gets a frame of its own: a frame told to show another document while it is
// still loading the last one may keep the old one.
function frame(html) {
  const shown = document.createElement("iframe");
  shown.id = "preview";
  shown.title = "print preview";
  shown.setAttribute("sandbox", "");
  if (html !== undefined) shown.srcdoc = html;
  document.getElementById("preview").replaceWith(shown);
}

function say(text, problem) {
  status.textContent = text;
  status.className = problem ? "problem" : "";
}

// A problem document in a sentence: where a notation went wrong, and what the service said.
async function problemText(response) {
  try {
    const p = await response.json();
    const where = p.line ? " at line " + p.line + ", column " + p.column : "";
    return p.title + where + ": " + p.detail;
  } catch (e) {
    return response.status + " " + response.statusText;
  }
}

function post(path, bytes, notation) {
  const type = notation ? "NOTATION" : "application/octet-stream";
  return fetch(path, { method: "POST", body: bytes, headers: { "Content-Type": type } });
}

// A download made when it is asked for: the document is sent once a drop, for its preview, and
// again only for the file a person chooses to take.
function offer(label, name, make) {
  const a = document.createElement("a");
  a.href = "#";
  a.download = name;
  a.textContent = label;
  a.className = "download";
  a.addEventListener("click", async (e) => {
    if (a.dataset.ready) return;  // the file is made: the browser downloads it
    e.preventDefault();
    if (a.dataset.busy) return;  // one request for each file, however often it is clicked
    a.dataset.busy = "1";
    const made = await make();
    if (made.problem) {
      const s = document.createElement("span");
      s.textContent = label + " not available: " + made.problem;
      a.replaceWith(s);
      return;
    }
    a.href = URL.createObjectURL(made.blob);
    links.push(a.href);
    a.dataset.ready = "1";
    a.click();
  });
  downloads.appendChild(a);
}

function fromService(path, bytes, notation) {
  return async () => {
    const answer = await post(path, bytes, notation);
    if (!answer.ok) return { problem: await problemText(answer) };
    return { blob: await answer.blob() };
  };
}

function baseName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

function startsWith(bytes, mark) {
  const head = new Uint8Array(bytes, 0, Math.min(mark.length, bytes.byteLength));
  return head.length === mark.length && mark.every((b, i) => head[i] === b);
}

function isDif(bytes) {
  return startsWith(bytes, [0x1b, 0x5b, 0x31, 0x24, 0x4b]);
}

// Files that are no document, by their first bytes or the type the browser gives them: they
// are refused here, before they are sent.
const kNotDocuments = [
  { mark: [0x89, 0x50, 0x4e, 0x47], what: "a PNG image" },
  { mark: [0xff, 0xd8, 0xff], what: "a JPEG image" },
  { mark: [0x47, 0x49, 0x46, 0x38], what: "a GIF image" },
  { mark: [0x25, 0x50, 0x44, 0x46, 0x2d], what: "a PDF file" },
  { mark: [0x50, 0x4b, 0x03, 0x04], what: "a ZIP archive" },
  { mark: [0x1f, 0x8b], what: "a gzip archive" },
];

function notADocument(file, bytes) {
  const known = kNotDocuments.find((k) => startsWith(bytes, k.mark));
  if (known) return known.what;
  const type = file.type || "";
  if (/^(image|audio)\//.test(type) || type === "application/pdf") return "of type " + type;
  return null;
}

function clear() {
  links.forEach((u) => URL.revokeObjectURL(u));
  links = [];
  downloads.textContent = "";
  frame();
}

// Counts the files taken, so that the answers for one that another has replaced are dropped.
let taken = 0;

async function show(file) {
  const mine = ++taken;
  const current = () => mine === taken;
  clear();
  if (file.size === 0) {
    say(file.name + " is empty: there is nothing to convert.", true);
    return;
  }
  if (file.size > LIMIT_BYTES) {
    say(file.name + " is larger than the LIMIT this service takes.", true);
    return;
  }
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (e) {
    say(file.name + " cannot be read: " + e.message, true);
    return;
  }
  if (!current()) return;
  const not = notADocument(file, bytes);
  if (not) {
    say(file.name + " is " + not + ", not a document: drop an intermediate document, a Navy " +
        "DIF document, or notation as a .jqn file.", true);
    return;
  }
  say("Converting " + file.name + " ...");
  const notation = file.name.toLowerCase().endsWith(".jqn");
  const shown = await post("/preview", bytes, notation);
  if (!current()) return;
  if (!shown.ok) {
    say(file.name + ": " + await problemText(shown), true);
    return;
  }
  const html = await shown.text();
  if (!current()) return;
  frame(html);
  const result = shown.headers.get("Jqr18t-Result");
  say(file.name + (result === "12" ? ": converted with warnings, some input was dropped"
                                    : ": print preview below"));
  const name = baseName(file.name);
  if (!notation && isDif(bytes)) {
    offer("Navy DIF file", name + ".dif", async () => ({ blob: new Blob([bytes]) }));
  } else {
    offer("Navy DIF file", name + ".dif", fromService("/convert", bytes, notation));
  }
  offer("PDF", name + ".pdf", fromService("/pdf", bytes, notation));
}

function take(files) {
  if (files && files.length > 0) show(files[0]).catch((e) => say(String(e), true));
}

pick.addEventListener("click", () => input.click());
input.addEventListener("change", () => {
  take(input.files);
  input.value = "";
});
drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (e) => {
  e.preventDefault();
  drop.classList.remove("over");
  take(e.dataTransfer.files);
});
)";

// A nonce admits the script just because nobody can foretell it, so it is drawn anew on each call,
// from a random source local to the call; threads that build pages at once share nothing here.
std::string fresh_nonce() {
  std::random_device random;
  // Eighteen is a multiple of three, so base64 turns these bytes into exactly 24 characters with
  // no "=" padding. The result needs no escaping, either in the HTML attribute or in the policy
  // header.
  std::string bytes(18, '\0');
  // The source yields an unsigned int; the mask keeps its low 8 bits, so each draw fills one byte
  // of the string.
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return base64(bytes);
}

// Works in place, from left to right, on plain substrings with case respected: "LIMIT" is also
// found inside "LIMIT_BYTES", while "notation" is not taken for "NOTATION". `from` must not be
// empty, since an empty string is found at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // expanded again. With "LIMIT" found at 10 and "64 MiB" put in, it resumes at 16.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Must be called afresh for each answer: a Reply kept and sent twice would repeat its nonce.
// `max_bytes` reaches the page in two forms, the exact number that the script compares with and a
// rounded size for people to read.
Reply page_reply(uint64_t max_bytes) {
  // One value used twice below, in the script element and in the policy. If the two differed, the
  // browser would refuse the script and the page would do nothing.
  const std::string nonce = fresh_nonce();
  // The constants are read-only views, so the placeholders are filled in copies, which may grow or
  // shrink. A placeholder word is replaced wherever it stands, even in a comment of the script, so
  // new text there must not use these words in capitals for anything else.
  std::string head(kHead);
  std::string script(kScript);
  // The value lands between the double quotes of a JavaScript string and is not escaped, so the
  // media type must hold no quote or backslash. The script's own variable `notation` is in lower
  // case and stays as it is.
  replace_all(script, "NOTATION", std::string(kNotationType));
  // This has to come before the script's "LIMIT" is replaced. The other way round, "LIMIT_BYTES"
  // would become "64 MiB_BYTES", a syntax error that stops the whole script. For 64 MiB the check
  // reads `file.size > 67108864`, so a file of exactly that size is still sent.
  replace_all(script, "LIMIT_BYTES", std::to_string(max_bytes));
  // The head holds just the readable form, so its place among the script's replacements does not
  // matter: "(up to LIMIT)" becomes "(up to 64 MiB)".
  replace_all(head, "LIMIT", size_text(max_bytes));
  replace_all(script, "LIMIT", size_text(max_bytes));
  // The status stays at its default of 200 and `result` at -1, since no conversion runs to make
  // this page.
  Reply reply;
  reply.content_type = "text/html; charset=utf-8";
  // The script comes after the markup because it looks up its elements by id as soon as it runs;
  // placed earlier, it would find null. kHead leaves body and html open, and they are closed here.
  // The script's text must not contain its own closing tag, not even in a string, as that would
  // end the element early.
  reply.body = head + "<script nonce=\"" + nonce + "\">" + script + "</script>\n</body>\n</html>\n";
  // Whatever has no directive of its own here falls back to 'none' for loading. connect-src 'self'
  // is what lets the script's fetch calls reach /preview, /convert and /pdf. The inline styles are
  // needed by the page's style element and also by the preview, because a srcdoc frame inherits
  // the policy of the page that holds it.
  reply.csp = "default-src 'none'; script-src 'nonce-" + nonce +
              "'; style-src 'unsafe-inline'; connect-src 'self'; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return reply;
}

}  // namespace jqr::service
