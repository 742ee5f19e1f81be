// The pieces of the Drop folder processor (ModuleThreads::RunDropFolders) that tests check alone:
// which files of a Drop folder are complete, and which entries of "Drop/" are request files.
// Nothing here throws; a folder that cannot be listed gives nothing.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "learn/training.h"

// Entry name -> (size, modification time) of the files of one folder (path ending in "/").
using DropFolderSnapshot = std::map<std::string, std::pair<std::int32_t, std::int64_t>>;
DropFolderSnapshot ListDropFolder(const std::string& folder);

// The names present in both listings with the same size and time: files no longer being written.
std::set<std::string> StableFiles(const DropFolderSnapshot& before, const DropFolderSnapshot& now);

// The request files of the Drop folder (path ending in "/"): names ending exactly in ".spam",
// ".unspam", ".good" or ".ungood", with what each asks for.
Trainer::LearnRequests FindRequestFiles(const std::string& drop_folder);
