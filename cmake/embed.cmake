# Turns a file into a C++ source that returns its bytes:
#   cmake -DIN=... -DOUT=... -DNAME=... [-DSHARED=dir] -P embed.cmake
# A line "/* @FILE */" is replaced by FILE from SHARED, so the pages share one head and style sheet.
# A part goes in as it stands: the HTML parts end without a newline, so each fills exactly its marker.
# Without SHARED the bytes go in untouched (a compiled catalogue holds NULs).
if(NOT SHARED)
  file(READ "${IN}" hex HEX)
endif()
if(SHARED)
  file(READ "${IN}" text)
  string(REGEX MATCHALL "/\\* @[A-Za-z0-9_.-]+ \\*/" markers "${text}")
  foreach(marker IN LISTS markers)
    string(REGEX REPLACE "/\\* @([A-Za-z0-9_.-]+) \\*/" "\\1" name "${marker}")
    file(READ "${SHARED}/${name}" part)
    string(REPLACE "${marker}" "${part}" text "${text}")
  endforeach()
  file(WRITE "${OUT}.txt" "${text}")
  file(READ "${OUT}.txt" hex HEX)
  file(REMOVE "${OUT}.txt")
endif()
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; edit that file instead.\n#include <string_view>\nnamespace tessora {\nnamespace {\nconst unsigned char bytes[] = {\n${bytes}\n0};\n}\nstd::string_view ${NAME}() { return std::string_view(reinterpret_cast<const char*>(bytes), ${size}); }\n}  // namespace tessora\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
