// Shared behaviour of the administration's pages: the menu entry of the current page is marked,
// the busy indicator in the header shows while a form is being posted, the header's logout link
// posts the logout form at the end of the page (without script it leads to the logout page and
// its button), the fields a refused post named are marked, the settings file's refused values
// are shown beside their fields, and a login form is never shown from
// the browser's page cache. Plain JavaScript; the pages that need more load jQuery as
// well (jquery.min.js), the login form rsa.js.
"use strict";

// Marks the menu link whose data-page names the page being shown.
function tqMarkCurrentPage() {
  var menu = document.getElementById("tq-menu");
  if (!menu) return;
  var page = menu.getAttribute("data-page");
  var links = menu.getElementsByTagName("a");
  for (var i = 0; i < links.length; i++) {
    if (links[i].getAttribute("data-page") === page) links[i].className = "tq-current";
  }
}

// Shows the busy indicator from the moment a form is sent until the next page replaces this one.
function tqShowBusy() {
  document.body.className += " tq-busy";
}

// Asks before a destructive action; for buttons with onclick="return tqConfirm('...')".
function tqConfirm(question) {
  return window.confirm(question);
}

// Marks the fields of a form shown again after a refused post (its data-refused names them) and
// puts the cursor into the first.
function tqMarkRefusedFields() {
  var forms = document.querySelectorAll("form[data-refused]");
  for (var i = 0; i < forms.length; i++) {
    var names = forms[i].getAttribute("data-refused").split(" ");
    var first = null;
    for (var j = 0; j < names.length; j++) {
      if (!names[j]) continue;
      var fields = forms[i].querySelectorAll("[name='" + names[j] + "']");
      for (var k = 0; k < fields.length; k++) {
        fields[k].classList.add("tq-refused");
        fields[k].setAttribute("aria-invalid", "true");
        if (!first) first = fields[k];
      }
    }
    if (first) first.focus();
  }
}

// Puts each refused value of the settings file that a form lists (its "tq-filerefused" box)
// beside its field as well, and marks the field.
function tqShowFileRefusals() {
  var boxes = document.querySelectorAll("form .tq-filerefused");
  for (var i = 0; i < boxes.length; i++) {
    var form = boxes[i].closest("form");
    var entries = boxes[i].querySelectorAll("li[data-for]");
    for (var j = 0; j < entries.length; j++) {
      var fields = form.querySelectorAll("[name='" + entries[j].getAttribute("data-for") + "']");
      if (!fields.length) continue;
      var note = document.createElement("span");
      note.className = "tq-note tq-filerefused-note";
      note.textContent = "The settings file holds " + entries[j].textContent.replace(/\s+/g, " ").trim();
      var last = fields[fields.length - 1];
      (last.closest(".tq-field") || last.parentNode).appendChild(note);
      for (var k = 0; k < fields.length; k++) fields[k].classList.add("tq-refused");
    }
  }
}

document.addEventListener("DOMContentLoaded", function () {
  tqMarkCurrentPage();
  tqMarkRefusedFields();
  tqShowFileRefusals();
  var logout = document.getElementById("tq-logout-link");
  var logoutForm = document.getElementById("tq-logout-form");
  if (logout && logoutForm) {
    logout.addEventListener("click", function (event) {
      event.preventDefault();
      logoutForm.submit();
    });
  }
  var forms = document.getElementsByTagName("form");
  for (var i = 0; i < forms.length; i++) {
    forms[i].addEventListener("submit", function (event) {
      if (!event.defaultPrevented) tqShowBusy();
    });
  }
});

// A login form carries a one-time challenge: one restored from the browser's page cache (the
// Back button after a login) holds a used or stale one, so it is loaded afresh.
window.addEventListener("pageshow", function (event) {
  if (event.persisted && document.querySelector("form input[name=pk_data]")) {
    window.location.reload();
  }
});
