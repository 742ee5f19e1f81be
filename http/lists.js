// The list editors of the lists pages. Each list is a text area of "entry;comment" lines posted
// as the list's additions (an entry already listed stays as it is); when the form is sent, every
// entry whose line was removed or whose comment changed since the page was shown is posted in
// the list's delete field as well, so that the server deletes it before adding the lines again.
// The address tester asks for its bare answer and shows it as text below its form.
"use strict";

// Entry -> comment of a list text, read as the server reads it: carriage returns dropped, runs
// of line feeds and of ";" as one, both parts trimmed, lines without an entry skipped, the first
// comment of a repeated entry kept.
function tqParseList(text) {
  var entries = {};
  var lines = text.replace(/\r/g, "").split("\n");
  for (var i = 0; i < lines.length; i++) {
    var fields = lines[i].split(";").filter(function (f) { return f.length > 0; });
    if (fields.length === 0) continue;
    var entry = fields[0].replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, "");
    if (entry === "" || Object.prototype.hasOwnProperty.call(entries, entry)) continue;
    entries[entry] = fields.length > 1 ? fields[1].replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, "") : "";
  }
  return entries;
}

// Adds the delete fields of the form's list editors (made afresh at every submission).
function tqAddDeletions(form) {
  var old = form.querySelectorAll("input.tq-deletion");
  for (var i = 0; i < old.length; i++) old[i].parentNode.removeChild(old[i]);
  var areas = form.querySelectorAll("textarea[data-list]");
  for (var j = 0; j < areas.length; j++) {
    var before = tqParseList(areas[j].defaultValue);
    var after = tqParseList(areas[j].value);
    for (var entry in before) {
      if (!Object.prototype.hasOwnProperty.call(before, entry)) continue;
      if (Object.prototype.hasOwnProperty.call(after, entry) && after[entry] === before[entry]) continue;
      var field = document.createElement("input");
      field.type = "hidden";
      field.className = "tq-deletion";
      field.name = areas[j].getAttribute("data-list") + "_del";
      field.value = entry;
      form.appendChild(field);
    }
  }
}

document.addEventListener("DOMContentLoaded", function () {
  var forms = document.querySelectorAll("form");
  for (var i = 0; i < forms.length; i++) {
    if (forms[i].querySelector("textarea[data-list]") === null) continue;
    forms[i].addEventListener("submit", function (event) { tqAddDeletions(event.target); });
  }

  var tester = document.getElementById("tq-tester-form");
  if (tester !== null && window.jQuery) {
    tester.addEventListener("submit", function (event) {
      event.preventDefault();
      var result = document.getElementById("tq-test-result");
      result.textContent = "";
      jQuery.ajax({
        type: "POST",
        url: tester.getAttribute("action"),
        data: { test_senders: "1", json: "1", formtoken: tester.elements["formtoken"].value,
                test_address: document.getElementById("tq-test-address").value },
        dataType: "text"
      }).done(function (answer) {
        result.textContent = answer.replace(/^<!html>/, "");
      }).fail(function () {
        result.textContent = "The test could not be run.";
      }).always(function () {
        document.body.className = document.body.className.replace(/ ?tq-busy/g, "");
      });
    });
  }
});
