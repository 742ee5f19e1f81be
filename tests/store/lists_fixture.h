// The lists on a real database file, for tests: a copy of the mail-server fixture
// (tests/fixtures/cgp: local domains mail.example.com, example.org, shop.test, shared.example)
// made the working directory with its domains and router loaded, an application object whose
// settings live in that base directory, and the schema on "data/tarnquill.sqlite".
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/tarnquill.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/filter_process.h"
#include "support/settings_values.h"
#include "support/temp_folder.h"
#include "support/test_app.h"

namespace liststest {

using TestApp = testsupport::TestApp;

class ListsTest : public ::testing::Test {
 protected:
  ListsTest() : base_(TQ_SOURCE_DIR "/tests/fixtures/cgp"), cwd_(base_.Path()) {}

  void SetUp() override {
    base_.AddHttpsIdentity();
    cgp::LoadRouter();
    cgp::LoadDomains();
    ASSERT_TRUE(app_.GetSettings().Open(base_.Path()));
    app_.GetSettings().RebuildFilteredLists();  // as the filter's first request does
    db_ = std::make_shared<sqlite3x::sqlite3_connection>(base_ / "data/tarnquill.sqlite");
    CreateSchema(*db_);
    app_.SetDatabase(db_);
    app_.SetListDatabase(std::make_shared<ListDatabase>(db_.get(), app_.GetSettings()));
  }

  // Sets keys and applies them, as a page does (testsupport::SetAndApply).
  void Set(const std::vector<std::pair<std::string, std::string>>& values) {
    testsupport::SetAndApply(app_.GetSettings(), values);
  }

  ListDatabase& Lists() { return *app_.GetListDatabase(); }

  // "entry|comment" rows of one type, in entry order; a NULL comment shows as "entry|NULL".
  std::vector<std::string> Rows(int type) {
    sqlite3x::sqlite3_command query(
        *db_, "SELECT entry, IFNULL(comment, 'NULL') FROM lists WHERE type=? ORDER BY entry");
    query.bind(1, type);
    std::vector<std::string> rows;
    sqlite3x::sqlite3_cursor cursor = query.reader();
    while (cursor.step()) rows.push_back(cursor.getstring(0) + "|" + cursor.getstring(1));
    return rows;
  }

  testsupport::BaseDirectory base_;
  testsupport::WorkingDir cwd_;
  TestApp app_;
  std::shared_ptr<sqlite3x::sqlite3_connection> db_;
};

}  // namespace liststest
