// Building and wiring the application's parts (app/parts.h).
#include "app/parts.h"

#include "core/tarnquill.h"

// Members are built in their declaration order in parts.h, not this list's order, and each takes
// parts declared above it: the trainer takes the forward learner, the scanner takes the token
// scorer and forward learner, and the module threads take the trainer and updater. Reordering
// those declarations would hand over unbuilt objects.
ApplicationParts::ApplicationParts(Tarnquill& application, SStatistics& statistics)
    : tokenScorer(application.GetSettings(), application.Stores()),
      forwardLearner(application.GetSettings(), application.State(), application.Stores(),
                     statistics),
      trainer(application.GetSettings(), application.State(), application.Stores(), forwardLearner),
      scanner(application.GetSettings(), application.State(), application.Stores(),
              application.GetSharedCLI(), statistics, tokenScorer, forwardLearner),
      definitionUpdater(application.GetSettings(), application.State(), statistics),
      moduleThreads(application, trainer, definitionUpdater),
      application_(application) {
  // Registered only after every member is built, so the application object never reaches a
  // half-made part.
  Tarnquill::Parts parts;
  parts.statistics = &statistics;
  parts.tokenScorer = &tokenScorer;
  parts.forwardLearner = &forwardLearner;
  parts.trainer = &trainer;
  parts.scanner = &scanner;
  parts.definitionUpdater = &definitionUpdater;
  application_.SetParts(parts);
}

// Runs before the members are destroyed, so the application drops its pointers while the parts
// still exist.
ApplicationParts::~ApplicationParts() { application_.SetParts(Tarnquill::Parts()); }
