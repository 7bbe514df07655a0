#pragma once

#include <string>
#include <unordered_map>

// Texts for the result codes that the chat server puts into an answer header.
extern const std::string kDefaultResultMessage;
extern const std::unordered_map<int, std::string> g_resultMessages;

// The text of a code, kDefaultResultMessage for a code the table does not hold. Never
// inserts; the reference lives as long as the process. Safe from any thread.
const std::string& resultMessage(int code);
