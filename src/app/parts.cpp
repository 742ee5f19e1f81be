// Building and wiring the application's parts (app/parts.h).
#include "app/parts.h"

#include "core/tarnquill.h"

ApplicationParts::ApplicationParts(Tarnquill& application, SStatistics& statistics)
    : tokenScorer(application.GetSettings(), application.Stores()),
      forwardLearner(application, statistics),
      trainer(application, forwardLearner),
      scanner(application, statistics, tokenScorer, forwardLearner),
      definitionUpdater(application, statistics),
      moduleThreads(application, trainer, definitionUpdater),
      application_(application) {
  Tarnquill::Parts parts;
  parts.statistics = &statistics;
  parts.tokenScorer = &tokenScorer;
  parts.forwardLearner = &forwardLearner;
  parts.trainer = &trainer;
  parts.scanner = &scanner;
  parts.definitionUpdater = &definitionUpdater;
  application_.SetParts(parts);
}

ApplicationParts::~ApplicationParts() { application_.SetParts(Tarnquill::Parts()); }
