# Turns a file into a C++ source that returns its bytes: cmake -DIN=... -DOUT=... -DNAME=... -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; edit that file instead.\n#include <string_view>\nnamespace tessora {\nnamespace {\nconst unsigned char bytes[] = {\n${bytes}\n0};\n}\nstd::string_view ${NAME}() { return std::string_view(reinterpret_cast<const char*>(bytes), ${size}); }\n}  // namespace tessora\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
