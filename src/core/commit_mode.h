// How far a commit of a settings edit takes it (Settings::Commit): what a page names when it
// saves, without the settings object's header.
#pragma once

enum class CommitMode {
  kStore,   // into the values in memory only (a step of a form that is saved later)
  kSave,    // and written to the settings file, which counts as read (applied later)
  kReload,  // and written; the next change check applies it
  kApply,   // and written, then applied before the commit returns
};
