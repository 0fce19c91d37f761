# Warnings the project builds with, as errors, in every build.
set(FQ_WARNINGS
    -Wall
    -Wextra
    -Werror
    -Wpedantic
    -Wconversion
    -Wsign-conversion
    -Wshadow
    -Wcast-align
    -Wold-style-cast
    -Wdouble-promotion
    -Wfloat-equal
    -Wformat=2
    -Wundef
    -Wmissing-declarations
    -Wimplicit-fallthrough
    -Wnull-dereference)

# Rules for firmware code (app, board, chip layer): warnings plus no exceptions and no RTTI.
set(FQ_FIRMWARE_FLAGS ${FQ_WARNINGS} -fno-exceptions -fno-rtti)

function(fq_warnings target)
  target_compile_options(${target} PRIVATE ${FQ_WARNINGS})
endfunction()

function(fq_firmware_flags target)
  target_compile_options(${target} PRIVATE ${FQ_FIRMWARE_FLAGS})
endfunction()
