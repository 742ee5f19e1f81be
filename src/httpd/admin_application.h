// The application as the Web administration sees it: what page handlers read and change of the
// application object the server was made for, one accessor each (the settings, the process state,
// the stores, the shared CLI, the application's actions and the parts). The server is the one
// place where the Web side meets the application object; pages reach only these, through the page
// context the server hands them (page_context.h).
//
// The parts are looked up when asked, because tests set them after making the server: each
// getter throws kel::Exception when the application has not built its part. The other accessors
// never throw. No lock of its own.
#pragma once
#include <memory>
#include <string>

class DataStores;
class DefinitionUpdater;
class ProcessState;
class SStatistics;
class Scanner;
struct SettingsSnapshot;
struct SettingsValues;
class SettingsEdit;
class SettingsView;
class SharedCLI;
class Tarnquill;
class Trainer;
struct ApplicationActions;
enum class CommitMode;

class AdminApplication {
 public:
  // application outlives this object.
  explicit AdminApplication(Tarnquill& application);

  // The settings as a page uses them, none of which waits for another page's save: an edit over
  // the values as last published, which the page's save commits once (core/settings.h); those
  // values, read by key or by record (core/settings_view.h); and the
  // snapshot of the settings as last applied (the default flags, the scanner's options, the
  // filtered lists).
  // shown: the values the posted form was drawn from (FormSettings::ShownValues), none for the
  // values as published.
  SettingsEdit EditSettings(std::shared_ptr<const SettingsValues> shown = nullptr) const;
  bool CommitSettings(const SettingsEdit& edit, CommitMode mode) const;
  const SettingsView& PublishedSettings() const;
  std::shared_ptr<const SettingsSnapshot> AppliedSnapshot() const;
  // The flags, the base directory and the own Message-IDs.
  ProcessState& State() const;
  // The stores; a page takes a store's pointer when it uses it (they are opened after the
  // server may be made).
  const DataStores& Stores() const;
  // What only the application can do (the change check, the upgrade installer, ...).
  const ApplicationActions& Actions() const;
  // The application's one CLI session.
  SharedCLI& CLI() const;
  SStatistics& GetStatistics() const;
  Scanner& GetScanner() const;
  Trainer& GetTrainer() const;
  DefinitionUpdater& GetDefinitionUpdater() const;
  // The application's database file (its base directory + "data/tarnquill.sqlite").
  std::string ApplicationDatabasePath() const;

  // Runs the application's initialisation unless it has once run to its end (what the server's
  // GET does first; the page context does not offer it); passes on what it throws.
  void InitializeApplication() const;

 private:
  Tarnquill& application_;
};
