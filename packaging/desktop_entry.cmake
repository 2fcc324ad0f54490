# Run by `cmake --install`: writes the launcher entry with the program's installed path in Exec,
# quoted as the desktop entry rules ask when the path holds a space or another reserved character.
# In: KADR_ENTRY_TEMPLATE, KADR_ENTRY_FILE, KADR_APP_RELATIVE (bin/kadron), CMAKE_INSTALL_PREFIX.
set(app "${CMAKE_INSTALL_PREFIX}/${KADR_APP_RELATIVE}")
if(app MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  # Inside the quotes ", `, $ and \ get a backslash; then the value's own escaping doubles every \.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" app "${app}")
  string(REPLACE "\\" "\\\\" app "${app}")
  set(app "\"${app}\"")
endif()
# A literal percent sign is doubled, quoted or not: a single one starts a field code.
string(REPLACE "%" "%%" app "${app}")
set(KADR_INSTALLED_APP "${app}")
configure_file("${KADR_ENTRY_TEMPLATE}" "${KADR_ENTRY_FILE}")
