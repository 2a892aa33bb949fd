# The ARM targets of the SDK, in one place: the name, the GNU triple of
# Debian's cross toolchain, and the oldest qemu core of the ABI, on which
# every target program of the tests runs.  The toolchain files, the SDK's
# install, the tests and macrohost (a header written from this list) all
# take them from here.
set(MACRO_ARM_TARGETS armhf armel)
set(MACRO_armhf_TRIPLE arm-linux-gnueabihf)
set(MACRO_armhf_QEMU_CPU cortex-a8)
set(MACRO_armel_TRIPLE arm-linux-gnueabi)
set(MACRO_armel_QEMU_CPU arm926)
