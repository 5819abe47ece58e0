// Word lists the program carries inside itself: the BIP-39 English list of the recovery code
// and the EFF long list that passphrases are suggested from. Read-only data; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::wordlists {

// The files' texts, byte for byte.
std::string_view bip39_english_text();
std::string_view eff_large_text();

// The 2,048 BIP-39 words in list order.
const std::vector<std::string_view>& bip39_english();
// The 7,776 EFF words in list order (the dice digits dropped).
const std::vector<std::string_view>& eff_large();

}  // namespace corvane::wordlists
