# Toolchain for the board build: arm-none-eabi GCC for the STM32L476 (Cortex-M4, Thumb),
# newlib-nano, unused sections dropped at link time.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the board image")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size for the board image")

# The compiler checks cannot link a program without our startup and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The program does no floating-point work, so the soft-float ABI; SystemInit still opens
# the FPU as the board set-up requires.
set(FQ_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=soft")
set(FQ_SECTION_FLAGS "-ffunction-sections")

set(CMAKE_C_FLAGS_INIT "${FQ_CPU_FLAGS} ${FQ_SECTION_FLAGS} -g")
set(CMAKE_CXX_FLAGS_INIT
    "${FQ_CPU_FLAGS} ${FQ_SECTION_FLAGS} -g -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${FQ_CPU_FLAGS} -g")
# Release builds at -O2 rather than CMake's -O3: the loop's pass time is the step timing's
# resolution, and -O3's unrolling buys nothing here but size.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Board C flags for Release")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Board C++ flags for Release")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${FQ_CPU_FLAGS} --specs=nano.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
