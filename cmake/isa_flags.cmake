# Only the vector kernel files get instruction-set flags; everything else is built for the
# baseline x86-64 so that no wide instruction can reach a processor without it.
#
# GCC 12's AVX-512 headers initialise their "undefined" registers from themselves, which its
# own uninitialised-value warnings report inside every inlined intrinsic; those two warnings
# are switched off for the 512-bit files only.
function(brisel_apply_isa_flags target)
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    if(src MATCHES "kernels_avx512[^/]*\\.cc$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS
        "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mavx512vnni;-mavx512vbmi;-mavx512bf16;-mavx2;-mfma;-mf16c;-mbmi2;$<$<CXX_COMPILER_ID:GNU>:-Wno-uninitialized>;$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>")
    elseif(src MATCHES "kernels_avx2[^/]*\\.cc$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS
        "-mavx2;-mfma;-mf16c;-mbmi2")
    endif()
  endforeach()
endfunction()
