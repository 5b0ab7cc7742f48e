# Writes the libbpf skeleton of a BPF object: cmake -DBPFTOOL=... -DOBJECT=... -DNAME=... -DOUTPUT=... -P
execute_process(COMMAND ${BPFTOOL} gen skeleton ${OBJECT} name ${NAME}
  OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "bpftool gen skeleton failed: ${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
