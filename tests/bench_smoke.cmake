# Runs tessaloom-bench on tiny sizes with every sort and every input shape;
# every row must be verified and the CSV must carry exactly the documented
# columns.
#   cmake -DBENCH=path/to/tessaloom-bench -DWORK_DIR=dir -P bench_smoke.cmake
set(csv "${WORK_DIR}/bench_smoke.csv")
set(plot "${WORK_DIR}/bench_smoke.svg")
file(REMOVE "${csv}" "${plot}")
execute_process(
  COMMAND "${BENCH}" --sizes 1000,3000 --reps 2 --threads 2 --seed 7 --csv "${csv}" --plot "${plot}"
          --input generated,sorted,reversed,almost_sorted,few_keys,all_equal,wide,root_dup
  RESULT_VARIABLE status OUTPUT_VARIABLE table ERROR_VARIABLE progress)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tessaloom-bench exited with ${status}:\n${table}\n${progress}")
endif()

file(STRINGS "${csv}" lines)
list(POP_FRONT lines header)
if(NOT header STREQUAL "sort,input,records,threads,median_ms,first_ms,min_ms,max_ms,copies,bytes_per_record,verified")
  message(FATAL_ERROR "unexpected CSV header: ${header}")
endif()

set(expected_sorts stable_sort stable_sort.alloc stable_sort.key_sort stable_sort.mark
    stable_sort.compact stable_sort.runs stable_sort_sequential_scan
    stable_sort_sequential_scan.alloc stable_sort_sequential_scan.key_sort
    stable_sort_sequential_scan.mark stable_sort_sequential_scan.compact
    stable_sort_sequential_scan.runs stable_sort_portable_scan stable_sort_portable_scan.alloc
    stable_sort_portable_scan.key_sort stable_sort_portable_scan.mark stable_sort_portable_scan.compact
    stable_sort_portable_scan.runs std_two_stage std_sort_par std_stable_sort_par
    tbb_parallel_sort ips4o ips4o_two_compare boost_parallel_stable_sort boost_block_indirect_sort vqsort
    boost_spreadsort parallel_copy)
# The key sorts run on one thread, and their rows say so.
set(single_threaded vqsort boost_spreadsort)
set(shapes generated sorted reversed almost_sorted few_keys all_equal wide root_dup)
foreach(shape IN LISTS shapes)
  foreach(size 1000 3000)
    foreach(sort IN LISTS expected_sorts)
      set(threads 2)
      list(FIND single_threaded "${sort}" at)
      if(at GREATER -1)
        set(threads 1)
      endif()
      set(found FALSE)
      foreach(line IN LISTS lines)
        if(line MATCHES "^${sort},${shape},${size},${threads},[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]*,(true|false)$")
          set(found TRUE)
          if(NOT CMAKE_MATCH_1 STREQUAL "true")
            message(FATAL_ERROR "not verified: ${line}")
          endif()
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "no well-formed row for ${sort} on ${shape} at ${size} records in:\n${lines}")
      endif()
    endforeach()
  endforeach()
  if(NOT table MATCHES "1000 records, input ${shape}, 2 threads")
    message(FATAL_ERROR "the table has no heading for ${shape}:\n${table}")
  endif()
endforeach()
if(NOT table MATCHES "\nvqsort \\(1 thread\\) " OR NOT table MATCHES "\nboost_spreadsort \\(1 thread\\) ")
  message(FATAL_ERROR "the key sorts' rows do not say that they run on one thread:\n${table}")
endif()
if(NOT table MATCHES "^tessaloom-bench built by [^\n]+, on the [^\n]*SYCL")
  message(FATAL_ERROR "the first line does not say what built the program:\n${table}")
endif()

list(LENGTH lines row_count)
list(LENGTH expected_sorts sort_count)
list(LENGTH shapes shape_count)
math(EXPR expected_rows "${sort_count} * 2 * ${shape_count}")
if(NOT row_count EQUAL expected_rows)
  message(FATAL_ERROR "expected ${expected_rows} rows, found ${row_count}")
endif()
file(READ "${plot}" svg)
if(NOT svg MATCHES "^<svg" OR NOT svg MATCHES "ips4o" OR NOT svg MATCHES "Input root_dup")
  message(FATAL_ERROR "the plot is not an SVG with a panel per input naming every sort")
endif()
if(NOT svg MATCHES "<polyline" OR svg MATCHES "<rect x=")
  message(FATAL_ERROR "a run over two sizes is drawn as lines, without bars")
endif()

# The same CSV cut down to one size and drawn again: bars, one per sort and
# input, each labelled with its time per record, and the memory floor.
set(one_size_csv "${WORK_DIR}/bench_smoke_one_size.csv")
set(bars "${WORK_DIR}/bench_smoke_bars.svg")
set(one_size "${header}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^,]+,[^,]+,3000,")
    string(APPEND one_size "\n${line}")
  endif()
endforeach()
file(WRITE "${one_size_csv}" "${one_size}\n")
file(REMOVE "${bars}")
execute_process(COMMAND "${BENCH}" --plot-csv "${one_size_csv}" --plot "${bars}" RESULT_VARIABLE status
                ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "--plot-csv exited with ${status}: ${error}")
endif()
file(READ "${bars}" svg)
string(REGEX MATCHALL "<rect x=" bar_list "${svg}")
list(LENGTH bar_list bar_count)
math(EXPR expected_bars "14 * ${shape_count}")  # the sorts, stages left out
if(NOT bar_count EQUAL expected_bars OR svg MATCHES "<polyline" OR NOT svg MATCHES "Input wide, 3000 records"
   OR NOT svg MATCHES ">[0-9.]+ ns</text>" OR NOT svg MATCHES "memory floor")
  message(FATAL_ERROR "a run over one size is not drawn as ${expected_bars} labelled bars:\n${svg}")
endif()
