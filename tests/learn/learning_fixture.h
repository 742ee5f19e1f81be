// The lists fixture (lists_fixture.h) with real token sets in its base directory, which this
// process owns: what the training tests learn into and count.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "store/lists_fixture.h"
#include "tokens/token_database.h"

namespace liststest {

class LearningTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    tokens_ = std::make_shared<TokenDatabase>();
    tokens_->Open(base_.Path() + "/");
    app_.SetTokenDatabase(tokens_);
    app_.State().SetBaseDirectory(base_.Path() + "/");
    app_.State().SetDatabaseOwner(true);
  }

  // The token's count in the Spam (spam) or Good set.
  std::int32_t Count(bool spam, const std::string& token) {
    std::int32_t s = 0, g = 0;
    tokens_->LookupToken(token, s, g);
    return spam ? s : g;
  }

  std::shared_ptr<TokenDatabase> tokens_;
};

}  // namespace liststest
