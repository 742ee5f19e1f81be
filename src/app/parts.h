// The parts of the application, built in the order in which they use each other and registered
// with the application object, so that the command server and the administration pages reach
// them: the token scorer, the forward learner, the trainer, the scanner, the definition updater
// and the module threads. The program's application object holds one set, and so does the
// tests' smallest application object. Building them opens and starts nothing.
#pragma once
#include "app/module_threads.h"
#include "learn/forward_learning.h"
#include "learn/training.h"
#include "scan/scanner.h"
#include "tokens/token_scoring.h"
#include "update/definition_updater.h"

class SStatistics;
class Tarnquill;

class ApplicationParts {
 public:
  ApplicationParts(Tarnquill& application, SStatistics& statistics);
  // Unregisters the parts from the application object.
  ~ApplicationParts();
  ApplicationParts(const ApplicationParts&) = delete;
  ApplicationParts& operator=(const ApplicationParts&) = delete;

  TokenScorer tokenScorer;
  ForwardLearner forwardLearner;
  Trainer trainer;
  Scanner scanner;
  DefinitionUpdater definitionUpdater;
  ModuleThreads moduleThreads;

 private:
  Tarnquill& application_;
};
