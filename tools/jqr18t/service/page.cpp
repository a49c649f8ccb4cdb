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

function offer(label, name, blob) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  a.textContent = label;
  a.className = "download";
  links.push(a.href);
  downloads.appendChild(a);
}

function missing(label, why) {
  const s = document.createElement("span");
  s.textContent = label + " not available: " + why;
  downloads.appendChild(s);
}

function baseName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

function isDif(bytes) {
  const head = new Uint8Array(bytes, 0, Math.min(5, bytes.byteLength));
  const mark = [0x1b, 0x5b, 0x31, 0x24, 0x4b];
  return head.length === 5 && mark.every((b, i) => head[i] === b);
}

function clear() {
  links.forEach((u) => URL.revokeObjectURL(u));
  links = [];
  downloads.textContent = "";
  frame();
}

async function show(file) {
  clear();
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (e) {
    say(file.name + " cannot be read: " + e.message, true);
    return;
  }
  if (bytes.byteLength === 0) {
    say(file.name + " is empty: there is nothing to convert.", true);
    return;
  }
  if (bytes.byteLength > LIMIT_BYTES) {
    say(file.name + " is larger than the LIMIT this service takes.", true);
    return;
  }
  say("Converting " + file.name + " ...");
  const notation = file.name.toLowerCase().endsWith(".jqn");
  const shown = await post("/preview", bytes, notation);
  if (!shown.ok) {
    say(file.name + ": " + await problemText(shown), true);
    return;
  }
  frame(await shown.text());
  const result = shown.headers.get("Jqr18t-Result");
  say(file.name + (result === "12" ? ": converted with warnings, some input was dropped"
                                    : ": print preview below"));
  const name = baseName(file.name);
  if (!notation && isDif(bytes)) {
    offer("Navy DIF file", name + ".dif", new Blob([bytes]));
  } else {
    const converted = await post("/convert", bytes, notation);
    if (converted.ok) offer("Navy DIF file", name + ".dif", await converted.blob());
    else missing("Navy DIF file", await problemText(converted));
  }
  const printed = await post("/pdf", bytes, notation);
  if (printed.ok) offer("PDF", name + ".pdf", await printed.blob());
  else missing("PDF", await problemText(printed));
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

std::string fresh_nonce() {
  std::random_device random;
  std::string bytes(18, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return base64(bytes);
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Reply page_reply(uint64_t max_bytes) {
  const std::string nonce = fresh_nonce();
  std::string head(kHead);
  std::string script(kScript);
  replace_all(script, "NOTATION", std::string(kNotationType));
  replace_all(script, "LIMIT_BYTES", std::to_string(max_bytes));
  replace_all(head, "LIMIT", size_text(max_bytes));
  replace_all(script, "LIMIT", size_text(max_bytes));
  Reply reply;
  reply.content_type = "text/html; charset=utf-8";
  reply.body = head + "<script nonce=\"" + nonce + "\">" + script + "</script>\n</body>\n</html>\n";
  reply.csp = "default-src 'none'; script-src 'nonce-" + nonce +
              "'; style-src 'unsafe-inline'; connect-src 'self'; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return reply;
}

}  // namespace jqr::service
