# cmake -DIN=FILE -DOUT=SOURCE -DNAME=ARCH -P embed_stub.cmake: writes FILE's bytes as the
# launcher stub kLauncherStub_ARCH (ARCH: x86, x64, x86_gui, x64_gui).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}: do not edit.\n#include \"cli/launcher_stubs.h\"\n\nstatic const unsigned char kBytes[] = {\n${body}\n};\nconst LauncherStub kLauncherStub_${NAME} = {kBytes, ${size}};\n")
file(RENAME ${OUT}.tmp ${OUT})
