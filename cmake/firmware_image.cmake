# Script (cmake -P): packs the host firmware's objects into an archive whose writable data
# sits in two sections of its own, fq_fw_data and fq_fw_bss, so the linker brackets it with
# __start_/__stop_ symbols and a reset can copy it back (platform/host/firmware_image.cpp).
# In: AR, OBJCOPY, READELF, OUTPUT, OBJECTS (paths joined by "|"). Fails if any writable section of the
# firmware is left outside the two, since its state would then survive a reset.
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
set(raw "${OUTPUT}.raw.a")
file(REMOVE "${raw}" "${OUTPUT}")
execute_process(COMMAND "${AR}" qc "${raw}" ${OBJECTS} COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND "${OBJCOPY}"
          --rename-section .data=fq_fw_data
          --rename-section .data.rel=fq_fw_data
          --rename-section .data.rel.local=fq_fw_data
          --rename-section .bss=fq_fw_bss
          "${raw}" "${OUTPUT}"
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${raw}")

# Every allocated, writable section left must be read-only after relocation (.data.rel.ro),
# sanitizer or coverage bookkeeping, or empty.
execute_process(COMMAND "${READELF}" -SW "${OUTPUT}" OUTPUT_VARIABLE sections
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${sections}")
foreach(line IN LISTS lines)
  if(line MATCHES "\\] ([^ ]+) +(PROGBITS|NOBITS) +[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) [0-9a-f]+ +([A-Z]+)")
    set(name "${CMAKE_MATCH_1}")
    set(size "${CMAKE_MATCH_3}")
    set(flags "${CMAKE_MATCH_4}")
    if(flags MATCHES "W" AND flags MATCHES "A" AND NOT size MATCHES "^0+$"
       AND NOT name MATCHES "^(fq_fw_data|fq_fw_bss|\\.data\\.rel\\.ro.*|__sancov_.*|asan_globals|\\.init_array.*|\\.fini_array.*)$")
      message(FATAL_ERROR "firmware image: writable section ${name} (${size} bytes) would survive a reset")
    endif()
  endif()
endforeach()
