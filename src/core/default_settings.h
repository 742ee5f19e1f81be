// The built-in defaults of the settings: one dictionary text compiled into the program that names
// every settings key with its default value. Parsing it reads nothing from disk and never throws;
// a text that does not parse gives the empty value, and the settings then refuse to load.
#pragma once
#include "cgp/dataset.h"

// The setting holding the key text of the recipient cipher; its default is the built-in text.
inline constexpr char kRecipientKeySetting[] = "origrecipientskey";

// The defaults text in the mail server's data syntax.
const char* DefaultSettingsText();

// Parses the defaults text into defaults (a dictionary; the empty value when it does not parse).
void LoadDefaultSettings(cgp::DataSet& defaults);
