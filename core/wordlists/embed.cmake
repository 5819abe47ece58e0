# Writes a C++ source that holds the word lists as text, so the program carries them inside.
# Run with -DOUT=<file> -DBIP39=<file> -DEFF=<file>.
file(READ "${BIP39}" bip39)
file(READ "${EFF}" eff)
file(WRITE "${OUT}.tmp" "// Generated from core/wordlists/ at build time; do not edit.\n"
  "#include \"core/wordlists.h\"\n\n"
  "namespace corvane::wordlists {\n\n"
  "std::string_view bip39_english_text() {\n  return R\"cvwords(${bip39})cvwords\";\n}\n\n"
  "std::string_view eff_large_text() {\n  return R\"cvwords(${eff})cvwords\";\n}\n\n"
  "}  // namespace corvane::wordlists\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
