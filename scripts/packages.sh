# Debian packages the project needs, shared by run.sh and test.sh.
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libcli11-dev)
TEST_PACKAGES=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
               python3 python3-dbf python3-dbfread strace)
