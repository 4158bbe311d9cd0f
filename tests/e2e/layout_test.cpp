// Every screen in the real window at its default and its minimum size, on the
// sample books: nothing sticks out of its card or the window sideways, table
// heads stick, the category picker is whole, the invoice's grand-total rule is
// drawn, the recovery key is selected by one click; a screenshot per screen.
//
//   desktop_layout_test OUT_DIR
//
// Screenshots are written as OUT_DIR/<width>x<height>-<screen>.png.
// Exits 77 (skipped) without a display.
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "api/api.hpp"
#include "base/util.hpp"
#include "lib/app.hpp"
#include "lib/state.hpp"
#include "platform/assets.hpp"
#include "window_probe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace wprobe;

// Defines window.__layout(): a list of sentences, one per element that sticks
// out of its card (or dialog, tile, banner) or past the window's right edge,
// and per scroll box that has to scroll sideways. Positioned pop-ups and
// elements inside a box that clips are left out: they are meant to be there.
const char* const kLayoutProbe = R"JS(
window.__layout = () => {
  const out = [];
  const vw = document.documentElement.clientWidth;
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    const c = typeof el.className === 'string' ? el.className.trim() : '';
    if (c) s += '.' + c.split(/\s+/).join('.');
    const t = (el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return t ? s + ' "' + t + '"' : s;
  };
  const skipped = (cs) => cs.display === 'none' || cs.position === 'absolute' || cs.position === 'fixed';
  if (document.documentElement.scrollWidth > vw)
    out.push('the page is wider than the window: ' + document.documentElement.scrollWidth + ' > ' + vw);
  for (const sc of document.querySelectorAll('.main, .table-wrap, .modal-backdrop, .dlg-body'))
    if (sc.scrollWidth > sc.clientWidth + 1)
      out.push(name(sc).slice(0, 60) + ' scrolls sideways: ' + sc.scrollWidth + ' > ' + sc.clientWidth);
  for (const box of document.querySelectorAll('.card, .kpi, .modal, .dlg-body, .banner')) {
    const br = box.getBoundingClientRect();
    if (br.width === 0) continue;
    const bs = getComputedStyle(box);
    const left = br.left + parseFloat(bs.borderLeftWidth) - 0.5;
    const right = br.right - parseFloat(bs.borderRightWidth) + 0.5;
    const walk = (el) => {
      for (const c of el.children) {
        const cs = getComputedStyle(c);
        if (skipped(cs)) continue;
        const r = c.getBoundingClientRect();
        if (r.width > 0 && (r.right > right || r.left < left))
          out.push(name(c) + ' sticks out of ' + name(box).slice(0, 50) + ' by ' +
                   Math.round(Math.max(r.right - right, left - r.left)) + ' px');
        else if (cs.overflowX === 'visible') walk(c);
      }
    };
    walk(box);
  }
  const past = (el) => {
    for (const c of el.children) {
      const cs = getComputedStyle(c);
      if (cs.display === 'none' || cs.position === 'fixed') continue;
      const r = c.getBoundingClientRect();
      if (r.width > 0 && r.right > vw + 0.5) {
        out.push(name(c) + ' reaches past the window: ' + Math.round(r.right) + ' > ' + vw);
        return;
      }
      if (cs.overflowX === 'visible' || cs.overflowX === 'clip') past(c);
    }
  };
  past(document.body);
  // A short text (a name, a label, a pill, a button) never needs more than two
  // lines at these sizes: three or more mean its column or box is squeezed.
  // An element holding only inline parts counts as one text; otherwise each
  // of its own texts counts alone (a block under it has lines of its own).
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const el = t.parentElement;
    if (!el || seen.has(el) || !t.textContent.trim() || !el.closest('.main, .modal')) continue;
    if (el.closest('.sr-only, svg')) continue;
    const inline = [...el.children].every((c) => getComputedStyle(c).display.startsWith('inline'));
    if (inline) seen.add(el);
    const whole = inline ? el : t;
    const text = whole.textContent.trim().replace(/\s+/g, ' ');
    if (text.length > 40) continue;
    const range = document.createRange();
    range.selectNodeContents(whole);
    const rows = [];
    for (const r of range.getClientRects()) {
      if (r.width < 1 || r.height < 1) continue;
      const mid = (r.top + r.bottom) / 2;
      const row = rows.find((x) => mid >= x[0] && mid <= x[1]);
      if (row) { row[0] = Math.min(row[0], r.top); row[1] = Math.max(row[1], r.bottom); }
      else rows.push([r.top, r.bottom]);
    }
    if (rows.length > 2) out.push(name(el) + ' is broken onto ' + rows.length + ' lines');
  }
  // A figure (an amount of money, a change in percent) keeps its sign, symbol
  // and digits on one line, and stays inside its tile or cell and every box
  // that clips it; a text cut with an ellipsis on purpose is left out.
  const FIG = /[\u2212+-]?\$\d[\d,]*(?:\.\d+)?|[\u25b2\u25bc] \d+%/g;
  const figs = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = figs.nextNode(); t; t = figs.nextNode()) {
    const el = t.parentElement;
    if (!el || !el.closest('.main, .modal') || el.closest('.sr-only, svg, [inert]')) continue;
    for (const m of t.textContent.matchAll(FIG)) {
      const range = document.createRange();
      range.setStart(t, m.index);
      range.setEnd(t, m.index + m[0].length);
      const rs = [...range.getClientRects()].filter((r) => r.width >= 1 && r.height >= 1);
      if (!rs.length) continue;
      const mids = new Set(rs.map((r) => Math.round((r.top + r.bottom) / 2)));
      if (mids.size > 1) out.push('the figure "' + m[0] + '" in ' + name(el).slice(0, 50) + ' is broken onto ' + mids.size + ' lines');
      const l = Math.min(...rs.map((r) => r.left)), r = Math.max(...rs.map((r) => r.right));
      for (let a = el; a && !a.matches('.main, .modal'); a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.textOverflow === 'ellipsis') break;
        if (!a.matches('.kpi, td, th, .card, .banner') && cs.overflowX === 'visible') continue;
        const ar = a.getBoundingClientRect();
        const by = Math.max(ar.left - l, r - ar.right);
        if (by > 0.5) {
          out.push('the figure "' + m[0] + '" runs past ' + name(a).slice(0, 50) + ' by ' + Math.round(by) + ' px');
          break;
        }
      }
    }
  }
  // A row's buttons sit side by side.
  for (const a of document.querySelectorAll('.main td .actions')) {
    const rs = [...a.children].filter((c) => c.matches('.btn') && c.offsetWidth > 0).map((c) => c.getBoundingClientRect());
    if (rs.some((x) => rs.some((y) => y.top >= x.bottom - 1)))
      out.push(name(a).slice(0, 60) + ': its buttons are stacked');
  }
  // Figure tiles fill every row they take.
  for (const g of document.querySelectorAll('.kpis')) {
    const gr = g.getBoundingClientRect();
    const rows = new Map();
    for (const k of g.children) {
      const r = k.getBoundingClientRect();
      if (r.width === 0) continue;
      const top = Math.round(r.top);
      rows.set(top, Math.max(rows.get(top) ?? 0, r.right));
    }
    for (const right of rows.values())
      if (gr.right - right > 2)
        out.push(name(g).slice(0, 50) + ' leaves an empty slot of ' + Math.round(gr.right - right) + ' px in a row');
  }
  // A dialog's actions stay in the window; its body scrolls instead.
  for (const f of document.querySelectorAll('.modal .dlg-foot')) {
    const r = f.getBoundingClientRect();
    if (r.bottom > innerHeight + 0.5)
      out.push("the dialog's actions end below the window: " + Math.round(r.bottom) + ' > ' + innerHeight);
  }
  return out;
};
return 'ready';
)JS";

// Answers "ready" once the screen has its content, nothing says it is
// loading, and the layout was the same at the last ask (200 ms before).
std::string settled(const std::string& selector) {
  // Returns a JS body: 'ready' needs the selector's element, no loading text, and the same
  // signature as on the last ask. The signature is the main area's height, its element count and
  // the open modal's height. A step that clears window.__sig therefore forces at least two asks
  // before ready. The selector goes through json dump so it becomes a quoted JS string with any
  // quotes escaped. With no main area, loading stays true.
  return "const main = document.querySelector('.main');"
         "const has = document.querySelector(" +
         json(selector).dump() +
         ");"
         "const loading = !main || main.querySelector('.loading') || "
         "/Loading…|Checking…/.test(main.innerText);"
         "const sig = main ? main.scrollHeight + ':' + main.querySelectorAll('*').length + ':' + "
         "(document.querySelector('.modal')?.scrollHeight ?? 0) : '';"
         "const same = window.__sig === sig; window.__sig = sig;"
         "return has && !loading && same ? 'ready' : 'waiting';";
}

// Clicks the button of the main navigation whose label starts with label.
std::string nav(const std::string& label) {
  // Returns 'missing' when no entry matches, so the clicked check fails the step; clearing __sig
  // makes the next settled poll wait for a fresh pair of equal layouts.
  return "const b = [...document.querySelectorAll('.nav button')].find(e => "
         "e.textContent.trim().startsWith(" +
         json(label).dump() + ")); if (!b) return 'missing'; b.click(); window.__sig = ''; return 'clicked';";
}

// Like nav, but for any element with the tab role.
std::string tab(const std::string& label) {
  return "const b = [...document.querySelectorAll('[role=tab]')].find(e => e.textContent.trim().startsWith(" +
         json(label).dump() + ")); if (!b) return 'missing'; b.click(); window.__sig = ''; return 'clicked';";
}

bool clicked(const std::string& r) { return r == "clicked"; }

// name goes into step labels and the screenshot file name.
struct Screen {
  const char* name;
  std::string open;   // JS answering "clicked"
  std::string ready;  // selector present once the content is there
};

// steps() only queues work before probe->start(), so each step runs later: the lambdas copy file
// and hold p by reference, and p outlives them in phase(). The probe answers a JSON list, so "[]"
// means no sentence came back.
void look(Probe& p, const std::string& out_dir, const std::string& size, const Screen& s) {
  std::string label = size + " " + s.name;
  p.js(label + ": open", s.open, clicked);
  p.poll(
      label + ": shown", settled(s.ready), [](const std::string& r) { return r == "ready"; }, 30);
  p.js(label + ": nothing sticks out of its card or the window", "return window.__layout();",
       [](const std::string& r) { return r == "[]"; });
  std::string file = out_dir + "/" + size + "-" + s.name + ".png";
  p.add(label + ": screenshot", [&p, file](Done done) { save_snapshot(p.view(), file, done); });
}

// A dialog: opened, looked at like a screen, closed by its close button.
void dialog(Probe& p, const std::string& out_dir, const std::string& size, const char* name,
            const std::string& button) {
  // The modal's body is the ready mark; after the look the dialog is closed by its labelled close
  // button and polled until no modal remains, so the next screen's probe does not measure it.
  look(p, out_dir, size, {name, click_text(".main button", button), ".modal .dlg-body"});
  p.js(size + " " + name + ": close",
       "const b = document.querySelector('.modal [aria-label=Close]'); if (!b) return 'missing'; b.click();"
       "return 'clicked';",
       clicked);
  p.poll(
      size + " " + name + ": closed", "return document.querySelector('.modal') ? 'open' : 'closed';",
      [](const std::string& r) { return r == "closed"; }, 10);
}

// The import dialog with a statement of 62 rows chosen: its preview is taller
// than the window, its actions are not.
void import_preview(Probe& p, const std::string& out_dir, const std::string& size) {
  // The statement is built in the page: the day cycles through 1 + (i % 28), so row 27 falls on
  // the 28th and row 28 on the 1st, and amounts run -1.25, -2.25 and so on. The file is handed to
  // the input through a DataTransfer with a bubbling change event, as a picker would.
  std::string label = size + " import-preview";
  p.js(label + ": open", click_text(".main button", "Import a file"), clicked);
  p.poll(
      label + ": a file is chosen",
      "const input = document.querySelector('.modal input[type=file]'); if (!input) return 'waiting';"
      "const rows = ['Date,Description,Amount'];"
      "for (let i = 1; i <= 62; i++) rows.push('2026-03-' + String(1 + (i % 28)).padStart(2, '0') + "
      "',STORE ' + i + ',-' + i + '.25');"
      "const dt = new DataTransfer(); dt.items.add(new File([rows.join('\\n')], 'march.csv', {type: 'text/csv'}));"
      "input.files = dt.files; input.dispatchEvent(new Event('change', {bubbles: true})); return 'chosen';",
      [](const std::string& r) { return r == "chosen"; }, 10);
  // The button naming 62 transactions shows that every row was read; it is polled because the
  // preview is built after the change event.
  p.poll(
      label + ": the preview offers the rows",
      "const b = [...document.querySelectorAll('.modal .dlg-foot button')].find(e => "
      "e.textContent.trim() === 'Import 62 transactions'); window.__sig = ''; return b ? 'ready' : 'waiting';",
      [](const std::string& r) { return r == "ready"; }, 30);
  p.js(label + ": the file's name is shown",
       "return document.querySelector('.modal .file-name')?.textContent ?? 'missing';",
       [](const std::string& r) { return r == "march.csv"; });
  // The probe's footer check is what shows the actions stay within innerHeight while the long
  // preview scrolls.
  p.js(label + ": nothing sticks out and the actions are in view", "return window.__layout();",
       [](const std::string& r) { return r == "[]"; });
  std::string file = out_dir + "/" + size + "-import-preview.png";
  p.add(label + ": screenshot", [&p, file](Done done) { save_snapshot(p.view(), file, done); });
  // Cancel closes the import dialog so the next dialog can open from the main area.
  p.js(label + ": close", click_text(".modal button", "Cancel"), clicked);
}

// The form for another company keeps its main button in the window.
void add_company(Probe& p, const std::string& size) {
  std::string label = size + " add-company";
  // The company menu opens on click, and its add entry is polled for because the menu is drawn
  // after that click.
  p.js(label + ": open", "document.querySelector('.company-btn').click(); return 'clicked';", clicked);
  p.poll(label + ": the menu offers it", click_text("button", "+ Add a company"),
         [](const std::string& r) { return r == "clicked"; }, 10);
  // Passes only with the whole button between the window's top and bottom; otherwise it reports
  // where the button sits.
  p.poll(
      label + ": Create company is in the window",
      "const b = [...document.querySelectorAll('.welcome button')].find(e => e.textContent.trim() === "
      "'Create company'); if (!b) return 'waiting'; const r = b.getBoundingClientRect();"
      "return r.bottom <= innerHeight && r.top >= 0 ? 'in view' : 'at ' + Math.round(r.top) + '-' + "
      "Math.round(r.bottom) + ' of ' + innerHeight;",
      [](const std::string& r) { return r == "in view"; }, 10);
  p.js(label + ": cancel", click_text(".welcome button", "Cancel"), clicked);
  // The navigation coming back shows the form has gone and the books are shown again.
  p.poll(
      label + ": back in the books", "return document.querySelector('.nav') ? 'back' : 'waiting';",
      [](const std::string& r) { return r == "back"; }, 10);
}

void resize(Probe& p, int w, int h) {
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  // The step reports success at once; the poll after it is what waits until the page reports the
  // new size.
  p.add("the window is made " + size, [&p, w, h](Done done) {
    gtk_window_resize(p.app().shell().main_window(), w, h);
    done(true, "");
  });
  p.poll("the page is " + size, "return innerWidth + 'x' + innerHeight;",
         [size](const std::string& r) { return r == size; });
}

// The pixel of a PNG file at (x, y) as 0xRRGGBB, or -1.
long pixel(const std::string& file, int x, int y) {
  // Gives -1 when the file does not load or the point is outside the image. The surface is flushed
  // before its bytes are read, the 32-bit pixel is copied out with memcpy, and the mask keeps the
  // low 24 bits, the colour without alpha. The surface is destroyed on every path.
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  long out = -1;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 &&
      x < cairo_image_surface_get_width(s) && y < cairo_image_surface_get_height(s)) {
    cairo_surface_flush(s);
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    out = v & 0xffffff;
  }
  cairo_surface_destroy(s);
  return out;
}

// A real mouse click, through the X server's test extension, at page point (x, y).
void click_at(Probe& p, int x, int y) {
  // Page points become screen points by adding the view's window origin, and its allocation when
  // the view draws into its parent's window. No zoom is applied, so page points must equal widget
  // pixels.
  GtkWidget* view = GTK_WIDGET(p.view());
  GdkWindow* win = gtk_widget_get_window(view);
  int ox = 0, oy = 0;
  gdk_window_get_origin(win, &ox, &oy);
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    ox += a.x;
    oy += a.y;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Screen -1 means the current screen; the press and release of button 1 make one click, and
  // XFlush sends them to the server now.
  XTestFakeMotionEvent(dpy, -1, ox + x, oy + y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

// The All tab of the sample books: a list long enough that only the rows in
// and near view are drawn. Its layout is looked at from the top and again
// with the 20th row scrolled into view, as a user scrolls to it; the
// screenshot is taken from the top.
void all_transactions(Probe& p, const std::string& out_dir, const std::string& size) {
  std::string label = size + " transactions-all";
  auto ready = [](const std::string& r) { return r == "ready"; };
  auto fits = [](const std::string& r) { return r == "[]"; };
  p.js(label + ": open", tab("All"), clicked);
  // At least 20 rows listed: the All tab's list, not the few rows in review.
  p.poll(
      label + ": shown",
      "const t = document.querySelector('table.txns');"
      "if (!t || Number(t.getAttribute('aria-rowcount')) < 21) return 'waiting';" +
          settled("table.txns tbody tr[aria-rowindex]"),
      ready, 30);
  p.js(label + ": nothing sticks out of its card or the window", "return window.__layout();", fits);
  // Row index 21 is the 20th row under the header. Each ask moves half the visible height, back up
  // if every drawn row lies beyond it, and clears __sig so settled only answers once the view
  // stops changing.
  p.poll(
      label + ": scrolled to the 20th row",
      // A slow drawing can let the scrolling pass the row: then it scrolls back.
      "const m = document.querySelector('.main');"
      "const drawn = [...document.querySelectorAll('table.txns tbody tr[aria-rowindex]')]"
      "  .map(r => Number(r.getAttribute('aria-rowindex')));"
      "if (!drawn.includes(21)) { const step = Math.round(m.clientHeight / 2);"
      "  m.scrollTop += drawn.length && Math.min(...drawn) > 21 ? -step : step; window.__sig = ''; return 'waiting'; }" +
          settled("table.txns tbody tr[aria-rowindex=\"21\"]"),
      ready, 30);
  p.js(label + ": scrolled, nothing sticks out of its card or the window", "return window.__layout();", fits);
  // Index 2 is the first row under the header, drawn again once the list is back at the top.
  p.poll(
      label + ": back at the top",
      "const m = document.querySelector('.main'); if (m.scrollTop !== 0) {"
      "  m.scrollTop = 0; window.__sig = ''; return 'waiting'; }" +
          settled("table.txns tbody tr[aria-rowindex=\"2\"]"),
      ready, 30);
  std::string file = out_dir + "/" + size + "-transactions-all.png";
  p.add(label + ": screenshot", [&p, file](Done done) { save_snapshot(p.view(), file, done); });
}

void sticky_heads(Probe& p) {
  // Two animation frames let the scroll take effect before measuring; the head's top must match
  // the scroll box's top within 1 px of rounding, and scrolling is reset for the next steps.
  p.js("table heads stay in view while the transactions scroll",
       "const main = document.querySelector('.main'); main.scrollTop = 900;"
       "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
       "const th = document.querySelector('table.txns thead th');"
       "const d = Math.round(th.getBoundingClientRect().top - main.getBoundingClientRect().top);"
       "main.scrollTop = 0; return String(d);",
       [](const std::string& r) { return r == "0" || r == "1" || r == "-1"; });
}

void picker_whole(Probe& p) {
  // The lowest category button that is still in view opens its list.
  p.js("a category list opens at the bottom of the window",
       "const vh = innerHeight; const btns = [...document.querySelectorAll('table.txns .picker-btn')]"
       ".filter(b => { const r = b.getBoundingClientRect(); return r.bottom < vh - 4 && r.top > 0; });"
       "if (!btns.length) return 'missing'; btns[btns.length - 1].click(); return 'clicked';",
       clicked);
  // The list must be at least 100 px tall and inside the window, and the element at each corner, 6
  // px in, must belong to it, so nothing covers it.
  p.poll(
      "the category list is whole and on top",
      "const pop = document.querySelector('.picker-pop'); if (!pop) return 'closed';"
      "const r = pop.getBoundingClientRect();"
      "if (r.height < 100) return 'too small: ' + r.height;"
      "if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) "
      "  return 'outside: ' + JSON.stringify(r);"
      "for (const [x, y] of [[r.left + 6, r.top + 6], [r.right - 6, r.top + 6], [r.left + 6, r.bottom - 6],"
      "  [r.right - 6, r.bottom - 6]]) { if (!pop.contains(document.elementFromPoint(x, y))) "
      "  return 'covered at ' + x + ',' + y; }"
      "return 'whole';",
      [](const std::string& r) { return r == "whole"; }, 10);
  // Escape is sent to the list's input; 100 ms later the list must be gone.
  p.js("the category list closes",
       "document.querySelector('.picker-pop input').dispatchEvent(new KeyboardEvent('keydown', "
       "{key: 'Escape', bubbles: true})); await new Promise(r => setTimeout(r, 100));"
       "return document.querySelector('.picker-pop') ? 'open' : 'closed';",
       [](const std::string& r) { return r == "closed"; });
}

void grand_rule(Probe& p, const std::string& out_dir) {
  // A shared point links the step that finds the total with the later step that reads the
  // screenshot; its -1 start makes pixel() answer -1, which counts as not dark.
  auto where = std::make_shared<std::pair<int, int>>(-1, -1);
  // The point is 20 px in from the cell's left edge, at the floor of its top, where the rule above
  // the total lies.
  p.js("the invoice's grand total is found",
       "const c = document.querySelector('.inv-totals .grand > *'); if (!c) return 'missing';"
       "c.scrollIntoView({block: 'center'});"
       "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
       "const r = c.getBoundingClientRect(); return JSON.stringify([Math.round(r.left + 20), "
       "Math.floor(r.top)]);",
       [where](const std::string& r) {
         // Parsing without exceptions turns bad text into a discarded value, so the array check
         // fails the step.
         json j = json::parse(r, nullptr, false);
         if (!j.is_array() || j.size() != 2) return false;
         *where = {j[0].get<int>(), j[1].get<int>()};
         return true;
       });
  std::string file = out_dir + "/grand-rule.png";
  // The pixel at the point and the one under it must both have every channel below 0x60: two dark
  // rows make the 2 px rule.
  p.add("a 2 px dark rule is drawn above the grand total", [&p, file, where](Done done) {
    save_snapshot(p.view(), file, [file, where, done](bool ok, std::string detail) {
      if (!ok) return done(false, detail);
      long a = pixel(file, where->first, where->second);
      long b = pixel(file, where->first, where->second + 1);
      auto dark = [](long v) {
        return v >= 0 && ((v >> 16) & 0xff) < 0x60 && ((v >> 8) & 0xff) < 0x60 && (v & 0xff) < 0x60;
      };
      char buf[64];
      // The two colours go into the detail so a failure shows what was drawn.
      std::snprintf(buf, sizeof buf, "%06lx %06lx", a, b);
      done(dark(a) && dark(b), buf);
    });
  });
}

void recovery_key(Probe& p) {
  // The point is only known once the key is shown, so it is shared with the click step.
  auto at = std::make_shared<std::pair<int, int>>(-1, -1);
  p.js("open the recovery key",
       "return (" + std::string(R"JS((() => {
         const b = [...document.querySelectorAll('.main button')].find(e => e.textContent.trim() === 'Show recovery key');
         if (!b) return 'missing'; b.click(); return 'clicked'; })())JS") +
           ");",
       clicked);
  // Each ask clears any selection and the recorded presses; the mousedown listener is added only
  // once, guarded by __counting, so repeated asks do not stack listeners. The answer is the centre
  // of the key.
  p.poll("the recovery key is shown",
         "const c = document.querySelector('.recovery-key code'); if (!c || !c.textContent) return 'waiting';"
         "const r = c.getBoundingClientRect(); getSelection().removeAllRanges(); window.__downs = [];"
         "if (!window.__counting) { window.__counting = true;"
         "  document.addEventListener('mousedown', e => window.__downs.push([e.clientX, e.clientY])); }"
         "return JSON.stringify([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);",
         [at](const std::string& r) {
           json j = json::parse(r, nullptr, false);
           if (!j.is_array() || j.size() != 2) return false;
           *at = {j[0].get<int>(), j[1].get<int>()};
           return true;
         });
  // A real click goes through the X server, not the page; 300 ms lets the page handle it before
  // the check.
  p.add("click the key once", [&p, at](Done done) {
    click_at(p, at->first, at->second);
    later(300, [done] { done(true, ""); });
  });
  // The selection must equal the key's text exactly; otherwise the selection and the recorded
  // presses are returned to show what the click did.
  p.poll(
      "one click selects the whole key and nothing else",
      "const key = document.querySelector('.recovery-key code').textContent;"
      "const sel = getSelection().toString(); return sel === key ? 'whole key' : JSON.stringify([sel, "
      "window.__downs]);",
      [](const std::string& r) { return r == "whole key"; }, 5);
  p.js("close the recovery key", click_text(".modal button", "Done"), clicked);
}

void settings_lines(Probe& p) {
  // Each rule must span at least 80 % of its parent's inner width; a short one is reported with
  // its width, and the step fails without any rule.
  p.js("Settings' dividing lines run across their cards",
       "const hrs = [...document.querySelectorAll('.main hr')]; if (!hrs.length) return 'none';"
       "return hrs.map(h => Math.round(h.getBoundingClientRect().width / h.parentElement.clientWidth * 100) "
       ">= 80 "
       "? 'line' : 'dot ' + h.getBoundingClientRect().width).join(',');",
       [](const std::string& r) { return !r.empty() && r.find("dot") == std::string::npos && r != "none"; });
}

void category_rows(Probe& p) {
  // Only cells with more than one button are checked; their tops may differ by at most 1 px, and
  // finding no such cell fails.
  p.js("each category row keeps Rename and Hide on one line",
       "const cells = [...document.querySelectorAll('table.cats td.acts')].filter(c => "
       "c.querySelectorAll('.btn').length > 1);"
       "if (!cells.length) return 'none';"
       "const bad = cells.filter(c => { const t = [...c.querySelectorAll('.btn')].map(b => "
       "b.getBoundingClientRect().top);"
       "  return Math.max(...t) - Math.min(...t) > 1; });"
       "return bad.length ? 'wrapped: ' + bad.length : 'one line';",
       [](const std::string& r) { return r == "one line"; });
}

// This runs after the loop, at 980 by 640: 980 / 1.5 gives about 653 CSS px, which the poll checks
// is 760 or less.
void narrow_editor(Probe& p) {
  // Zoomed in, the 980 px window is a narrow page (under 761 CSS px).
  p.add("zoom in to a narrow page", [&p](Done done) {
    webkit_web_view_set_zoom_level(p.view(), 1.5);
    done(true, "");
  });
  p.poll("the page is narrow", "return String(innerWidth <= 760);",
         [](const std::string& r) { return r == "true"; });
  p.js("open the invoice editor", nav("Invoices"), clicked);
  p.poll(
      "the invoices are shown", settled(".main table.data"),
      [](const std::string& r) { return r == "ready"; }, 30);
  p.js("new invoice", click_text(".main button", "New invoice"), clicked);
  // On a narrow page the line's select must be as wide as its row, within 1 px.
  p.poll(
      "each line's category spans the line",
      "const row = document.querySelector('.modal .inv-edit-row'); const sel = row?.querySelector('select');"
      "if (!sel) return 'waiting'; const a = row.getBoundingClientRect(), b = sel.getBoundingClientRect();"
      "return Math.abs(a.width - b.width) < 1 ? 'spans' : b.width + ' of ' + a.width;",
      [](const std::string& r) { return r == "spans"; }, 15);
  p.js("close the editor", click_text(".modal button", "Cancel"), clicked);
  // Back to normal zoom so the next steps measure page pixels again.
  p.add("zoom back", [&p](Done done) {
    webkit_web_view_set_zoom_level(p.view(), 1.0);
    done(true, "");
  });
}

// Chooses the company named name in the switcher.
void switch_company(Probe& p, const std::string& label, const std::string& name) {
  // The company menu is drawn after the click, so the choice is polled for.
  p.js(label + ": open the company menu", "document.querySelector('.company-btn').click(); return 'clicked';",
       clicked);
  p.poll(label + ": choose " + name, click_text(".menu button", name), clicked, 10);
  // Done once the menu has gone and the name element's title holds the full name; __sig is cleared
  // so the next settled waits for the new company's screen.
  p.poll(
      label + ": the switcher reads it",
      "const n = document.querySelector('.company-btn .name'); window.__sig = '';"
      "return !document.querySelector('.menu') && n && n.title === " +
          json(name).dump() + " ? 'switched' : 'waiting';",
      [](const std::string& r) { return r == "switched"; }, 10);
}

// Ticking a row's box brings the selection bar without moving any row: a row
// from the middle of the All tab is scrolled into view and ticked, as a user would.
void selection_keeps_rows(Probe& p, const std::string& size) {
  std::string label = size + " selection";
  // The middle drawn row is centred and its index kept, since a redrawn list may replace the
  // element. The head's top is kept relative to the document by adding scrollTop, so scrolling is
  // not counted as moving.
  p.js(label + ": tick a row in the middle of the list",
       "const m = document.querySelector('.main');"
       "const rows = [...document.querySelectorAll('table.txns tbody tr[aria-rowindex]')];"
       "const row = rows[Math.floor(rows.length / 2)]; if (!row) return 'missing';"
       "window.__rowIdx = row.getAttribute('aria-rowindex'); row.scrollIntoView({block: 'center'});"
       "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
       "window.__rowTop = row.getBoundingClientRect().top;"
       "window.__firstTop = document.querySelector('table.txns thead').getBoundingClientRect().top + m.scrollTop;"
       "row.querySelector('input[type=checkbox]').click(); return 'clicked';",
       clicked);
  // Waits for a live banner reading 1 selected, then finds the same row by its index; the row must
  // not move on screen and the head not in the document, by even one rounded pixel.
  p.poll(
      label + ": the bar is shown and the rows stay where they were",
      "const bar = document.querySelector('.banner.selection'); const m = document.querySelector('.main');"
      "if (!bar || bar.hasAttribute('inert') || !/1 selected/.test(bar.textContent)) return 'waiting';"
      "const row = document.querySelector('table.txns tbody tr[aria-rowindex=\"' + window.__rowIdx + '\"]');"
      "const moved = Math.round(row.getBoundingClientRect().top - window.__rowTop);"
      "const head = Math.round(document.querySelector('table.txns thead').getBoundingClientRect().top + "
      "m.scrollTop - window.__firstTop);"
      "return moved === 0 && head === 0 ? 'still' : 'the row moved ' + moved + ' px, the table ' + head + ' px';",
      [](const std::string& r) { return r == "still"; }, 10);
  p.js(label + ": clear", click_text(".banner.selection button", "Clear"), clicked);
  // Back at the top, so the next steps start from the list's head.
  p.js(label + ": back at the top", "document.querySelector('.main').scrollTop = 0; return 'done';",
       [](const std::string& r) { return r == "done"; });
}

// Two companies whose names differ only at the end (a restored copy) read
// differently in the switcher; the copy holds a long one-word account name
// and figures of seven digits, a loss among them.
const char* const kOriginal = "Harbour Street Bakery LLC";
const char* const kRestored = "Harbour Street Bakery LLC (restored 2026-12-15)";

// The first check stores the original's shown name; the copy's must then differ from it, keep its
// suffix, and not overflow its box either way. The balance cell and the row's buttons must stay in
// their card, the balance reading the 102.66 opening. Switching back to the sample company leaves
// the next steps where they expect to start.
void harbour(Probe& p, const std::string& out_dir, const std::string& size) {
  std::string label = size + " harbour";
  switch_company(p, label, kOriginal);
  auto first = std::make_shared<std::string>();
  p.js(label + ": the original's name is whole",
       "const n = document.querySelector('.company-btn .name'); return n.textContent;",
       [first](const std::string& r) {
         *first = r;
         return r == kOriginal;
       });
  switch_company(p, label, kRestored);
  p.js(label + ": the copy's name keeps its end, differs from the original's and is not clipped",
       "const n = document.querySelector('.company-btn .name');"
       "const clipped = n.scrollHeight > n.clientHeight + 1 || n.scrollWidth > n.clientWidth + 1;"
       "return JSON.stringify([n.textContent, clipped]);",
       [first](const std::string& r) {
         json j = json::parse(r, nullptr, false);
         if (!j.is_array() || j.size() != 2 || !j[0].is_string()) return false;
         std::string shown = j[0];
         return shown != *first && shown.ends_with("(restored 2026-12-15)") && j[1] == false;
       });
  // Recorded so that the restored copy's shown name can be checked against it.
  look(p, out_dir, size, {"harbour-home", nav("Home"), ".main .kpi"});
  look(p, out_dir, size, {"harbour-bank-accounts", nav("Bank accounts"), ".main table.data tbody tr"});
  p.js(label + ": the long account name's row keeps its buttons and its balance whole",
       "const row = [...document.querySelectorAll('table.banks tbody tr')].find(r => "
       "r.textContent.includes('OPERATING')); if (!row) return 'missing';"
       "const card = row.closest('.card').getBoundingClientRect();"
       "const parts = [...row.querySelectorAll('.btn'), row.querySelector('td.num.strong')];"
       "const out = parts.filter(b => { const r = b.getBoundingClientRect(); return r.right > card.right || "
       "b.scrollWidth > b.clientWidth + 1; }).map(b => b.textContent.trim());"
       "return out.length ? 'cut: ' + out.join(', ') : row.querySelector('td.num.strong').textContent;",
       [](const std::string& r) { return r == "$102.66"; });
  switch_company(p, label, "Harbor Storage (sample)");
}

// At 200 % zoom of the larger window (640 x 420 page pixels) the bank
// accounts keep their buttons in their card and every navigation entry is in sight.
void zoomed(Probe& p, const std::string& out_dir) {
  // Zoom 2 halves the 1280 by 840 window to 640 by 420 CSS px.
  resize(p, 1280, 840);
  p.add("zoom to 200 %", [&p](Done done) {
    webkit_web_view_set_zoom_level(p.view(), 2.0);
    done(true, "");
  });
  p.poll("the page is 640x420", "return innerWidth + 'x' + innerHeight;",
         [](const std::string& r) { return r == "640x420"; });
  look(p, out_dir, "zoom200", {"bank-accounts", nav("Bank accounts"), ".main table.data tbody tr"});
  // Every navigation button must sit between the window's left and right edges; any that does not
  // is named.
  p.js("zoom200: every navigation entry is in sight",
       "const out = [...document.querySelectorAll('.nav button')].filter(b => { const r = "
       "b.getBoundingClientRect(); return r.left < 0 || r.right > innerWidth; }).map(b => b.textContent.trim());"
       "return out.length ? 'out of sight: ' + out.join(', ') : 'all';",
       [](const std::string& r) { return r == "all"; });
  p.add("zoom back to 100 %", [&p](Done done) {
    webkit_web_view_set_zoom_level(p.view(), 1.0);
    done(true, "");
  });
}

void steps(Probe& p, const std::string& out_dir) {
  // The page must first show the sample company; the layout probe is then installed once, before
  // any look calls window.__layout().
  p.poll(
      "page shows the sample company",
      "return document.querySelector('.company-btn .name')?.textContent ?? '';",
      [](const std::string& r) { return r == "Harbor Storage (sample)"; }, 60);
  p.js("page takes the layout probe", kLayoutProbe, [](const std::string& r) { return r == "ready"; });
  // The larger size comes first; after the loop the window is left at the smaller one, which
  // narrow_editor relies on.
  const std::vector<std::pair<int, int>> sizes = {{1280, 840}, {980, 640}};
  for (auto [w, h] : sizes) {
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    resize(p, w, h);
    add_company(p, size);
    look(p, out_dir, size, {"home", nav("Home"), ".main .kpi"});
    look(p, out_dir, size, {"transactions", nav("Transactions"), "table.txns tbody tr"});
    all_transactions(p, out_dir, size);
    selection_keeps_rows(p, size);
    sticky_heads(p);
    picker_whole(p);
    dialog(p, out_dir, size, "add-transaction", "Add transaction");
    look(p, out_dir, size, {"invoices", nav("Invoices"), ".main table.data tbody tr"});
    // The first clickable row opens an invoice, ready once its grand-total row is there.
    look(p, out_dir, size,
         {"invoice",
          "const r = document.querySelector('.main table.data tr.clickable'); if (!r) return 'missing';"
          "r.click(); window.__sig = ''; return 'clicked';",
          ".inv-totals .grand"});
    // The rule check and the recovery key click run only at the larger size.
    if (w == 1280) grand_rule(p, out_dir);
    // The list is left to settle before New invoice is clicked in it.
    p.js(size + " invoice-editor: back to the list", click_text(".main button", "← All invoices"), clicked);
    p.poll(
        size + " invoice-editor: the list is shown", settled(".main table.data tbody tr"),
        [](const std::string& r) { return r == "ready"; }, 30);
    look(p, out_dir, size,
         {"invoice-editor", click_text(".main button", "New invoice"), ".modal .inv-edit-row"});
    p.js(size + " invoice-editor: close", click_text(".modal button", "Cancel"), clicked);
    // The quotes screen is ready with either its empty state or its table.
    look(p, out_dir, size,
         {"quotes", click_text(".main .segmented button", "Quotes"), ".main .empty, .main table.data"});
    look(p, out_dir, size, {"reports", nav("Reports"), ".main table.report"});
    look(p, out_dir, size, {"reports-balance-sheet", tab("Balance Sheet"), "table.report tr.grand"});
    look(p, out_dir, size, {"reports-cash", tab("Cash summary"), ".main .card"});
    look(p, out_dir, size, {"reports-accountant", tab("For your accountant"), ".main table"});
    // The ask screen is ready with either its large button or an error.
    look(p, out_dir, size, {"ask", nav("Ask Orvo"), ".ask .btn-lg, .ask .error"});
    look(p, out_dir, size, {"bank-accounts", nav("Bank accounts"), ".main table.data tbody tr"});
    dialog(p, out_dir, size, "import-file", "Import a file");
    // The preview is opened afresh, after the import dialog was looked at and closed.
    import_preview(p, out_dir, size);
    dialog(p, out_dir, size, "add-account", "Add account");
    dialog(p, out_dir, size, "connect-banks", "Connect banks");
    look(p, out_dir, size, {"categories", nav("Categories"), "table.cats"});
    category_rows(p);
    look(p, out_dir, size, {"rules", tab("Rules"), ".main .card"});
    look(p, out_dir, size, {"settings", nav("Settings"), ".main .recovery-key, .main code"});
    settings_lines(p);
    if (w == 1280) recovery_key(p);
    harbour(p, out_dir, size);
  }
  narrow_editor(p);
  zoomed(p, out_dir);
}

// Like dispatch, but throws on failure and returns the whole answer.
api::Answer must(store::Store& st, const std::string& cmd, const json& args) {
  api::Answer a = api::dispatch(st, cmd, args);
  if (!a.ok) throw std::runtime_error(cmd + ": " + a.error);
  return a;
}

// The two bakeries: this month the copy took in $1,250,000.00 and spent
// $2,280,903.00 (a loss of $1,030,903.00); its second account, named by a feed
// in one 48-letter word, holds $102.66.
void make_harbour(store::Store& st) {
  // The original gets no accounts or rows: it serves only the switcher's name comparison.
  must(st, "companies.create", json{{"name", kOriginal}});
  std::string id = must(st, "companies.create", json{{"name", kRestored}}).value.at("id");
  int64_t checking = must(st, "bank.create",
                          json{{"company", id}, {"name", "Bakery Checking"}, {"kind", "checking"},
                               {"institution", ""}, {"last4", ""}})
                         .value.at("id");
  must(st, "bank.create",
       json{{"company", id}, {"name", "OPERATINGACCOUNTHARBOURSTREETBAKERYWHOLESALEDEPTS"}, {"kind", "savings"},
            {"institution", ""}, {"last4", ""}, {"opening_balance", "102.66"}, {"confirmed", true}});
  // Takes the first income and the first expense account of the chart, skipping the uncategorised,
  // cost-of-goods and bank accounts; either id stays 0 if none is found.
  int64_t income = 0, expense = 0;
  for (const json& a : must(st, "accounts.list", json{{"company", id}}).value) {
    std::string sub = a.value("subtype", "");
    if (sub == "uncat" || sub == "cogs" || a.value("is_bank", false)) continue;
    if (!income && a["type"] == "income") income = a["id"];
    if (!expense && a["type"] == "expense") expense = a["id"];
  }
  // The real date is used, so both rows fall in the month the home screen shows.
  std::string today = util::ymd(util::today());
  for (auto [amount, what, category] : {std::tuple{"1250000.00", "Wholesale order", income},
                                        std::tuple{"-2280903.00", "Ovens and fit-out", expense}})
    must(st, "txns.add",
         json{{"company", id}, {"account_id", checking}, {"date", today}, {"description", what},
              {"amount", amount}, {"category_id", category}, {"confirmed", true}});
}

int phase(const std::string& out_dir) {
  // The books are filled through the api before the window starts, so the app opens onto the
  // sample company and both bakeries.
  std::shared_ptr<store::Store> st = lib::shared_store();
  api::Answer made = api::dispatch(
      *st, "companies.create",
      json{{"name", "Harbor Storage (sample)"}, {"industry", "self_storage"}, {"sample", true}});
  if (!made.ok) throw std::runtime_error("companies.create: " + made.error);
  make_harbour(*st);
  // HOME here is the private home the driver set up; the backup folder is made before backup.setup
  // is asked to use it.
  fs::path backups = fs::path(std::getenv("HOME")) / "Backups";
  fs::create_directories(backups);
  api::Answer setup = api::dispatch(*st, "backup.setup", json{{"folder", backups.string()}});
  if (!setup.ok) throw std::runtime_error("backup.setup: " + setup.error);

  std::unique_ptr<Probe> probe;
  app::Desktop desktop;
  // The callback runs once the app exists: the probe is built on it, every step is queued, and
  // only then is the probe started. The unique_ptr keeps the probe alive until run returns.
  desktop.setup = [&](app::App& a) {
    probe = std::make_unique<Probe>(a);
    steps(*probe, out_dir);
    probe->start();
  };
  // A writable, null-terminated argument list, as run takes a plain argv.
  char prog[] = "tallowmere";
  char* argv[] = {prog, nullptr};
  int status = app::run(1, argv, {assets::embedded(), &assets::configuration()}, desktop);
  // A nonzero status is recorded as one more failure, and the exit code follows the count of
  // failures.
  wprobe::check(status == 0, "the application ends with status 0", std::to_string(status));
  return failures() == 0 ? 0 : 1;
}

int driver(const std::string& self, const std::string& out_dir) {
  // Without DISPLAY the test exits 77, the code test runners read as skipped.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::cout << "skipped: no display" << std::endl;
    return 77;
  }
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/tlw-layout-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = made;
  // The private home is made in the temporary folder before the child is spawned with --phase and
  // the output folder.
  private_home(dir);
  fs::create_directories(out_dir);
  pid_t child = spawn({self, "--phase", out_dir});
  // A result of -1 means the child had not ended within the limit; it is then killed and reaped.
  int r = wait_exit(child, 540);
  if (r == -1) {
    std::cout << "FAIL  the window did not finish in time" << std::endl;
    kill(child, SIGKILL);
    wait_exit(child, 10);
  }
  std::cout << "screenshots in " << out_dir << std::endl;
  std::error_code ec;
  // Cleanup errors are caught in ec and ignored, so they cannot change the result.
  fs::remove_all(dir, ec);
  return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The --no-display argument skips the test with 77.
  if (!args.empty() && args[0] == "--no-display") {
    std::cout << "skipped: no xvfb-run" << std::endl;
    return 77;
  }
  try {
    // In the child, _Exit skips exit handlers and static destructors while threads may still run;
    // stdio is flushed first because _Exit would drop buffered output.
    if (args.size() == 2 && args[0] == "--phase") {
      int rc = phase(args[1]);
      // As the application does: no exit handlers under threads still running.
      std::fflush(nullptr);
      std::_Exit(rc);
    }
    // The parent runs its own executable again, found through /proc/self/exe, as the child.
    if (args.size() == 1) return driver(fs::canonical("/proc/self/exe").string(), args[0]);
  } catch (const std::exception& e) {
    std::cout << "FAIL  " << e.what() << std::endl;
    return 1;
  }
  // Any other argument list prints the usage and exits 2.
  std::cerr << "usage: desktop_layout_test OUT_DIR\n";
  return 2;
}
