#!/usr/bin/env bash
# scripts/check-layering on copies of the sources, each with one break of the layering: the check
# must fail and name the break; the unchanged copy must pass. The cases run side by side, each on
# a copy of its own of the directories the check reads.
#
#   check_finds_breaks.sh SOURCE_ROOT WORK_DIR
set -u
src=${1:?usage: check_finds_breaks.sh SOURCE_ROOT WORK_DIR}
work=${2:?usage: check_finds_breaks.sh SOURCE_ROOT WORK_DIR}
check=$src/scripts/check-layering

# case name | file to change | sed program | text the check must print
cases=(
    'kit includes the model|duz/ins.cpp|1i #include "image_model/img.h"|duz/ins.cpp includes image_model/img.h'
    'kit links the model|duz/CMakeLists.txt|$a target_link_libraries(duz INTERFACE image_model)|duz/CMakeLists.txt names image_model'
    'tool includes an internal header|fork_tool/quennick.cpp|s#"image_model/img.h"#"image_model/img_internal.h"#|fork_tool/quennick.cpp includes image_model/img_internal.h'
    'tool includes an internal header in angle brackets|image_disassembler/marvolt.cpp|1i #include <image_model/lists.h>|marvolt.cpp includes image_model/lists.h'
    'kit includes the model by a relative path|duz/engine/runtime.cpp|1i #include "../../image_model/img.h"|runtime.cpp includes image_model/img.h'
    'circle among the model headers|image_model/img.h|s#^\#include "duz/types.h"#&\n\#include "image_model/rtn_map.h"#|include one another in a circle'
    'routine open reaches into the outside ranges|image_model/rtn_ins.cpp|1i #include "image_model/outside_ranges.h"|rtn_ins.cpp includes image_model/outside_ranges.h'
    'fetch bytes call back up|image_model/fetch_bytes.cpp|1i #include "image_model/rtn_fetch.h"|fetch_bytes.cpp includes image_model/rtn_fetch.h'
)

# Case i (0: the unchanged sources) on a copy in the directory $work/i; its verdict in
# $work/i.result.
run_case() {
    local i=$1 name file program expected copy=$work/$1 out
    if ! cp -r "$src/duz" "$src/image_model" "$src/image_disassembler" "$src/fork_tool" "$copy/"; then
        echo "FAIL case $i: the sources could not be copied" >"$copy.result"
        return
    fi
    if ((i == 0)); then
        if out=$("$check" "$copy" 2>&1); then
            echo "ok   unchanged sources"
        else
            echo "FAIL unchanged sources: $out"
        fi >"$copy.result"
        return
    fi
    IFS='|' read -r name file program expected <<<"${cases[i - 1]}"
    if ! sed -i "$program" "$copy/$file"; then
        echo "FAIL $name: the break could not be made" >"$copy.result"
    elif out=$("$check" "$copy" 2>&1); then
        echo "FAIL $name: the check passed" >"$copy.result"
    elif [[ $out != *"$expected"* ]]; then
        echo "FAIL $name: expected \"$expected\" in: $out" >"$copy.result"
    else
        echo "ok   $name" >"$copy.result"
    fi
}

copies=()
for ((i = 0; i <= ${#cases[@]}; i++)); do
    copies+=("$work/$i")
done
rm -rf "$work" && mkdir -p "${copies[@]}" || exit 1
for ((i = 0; i <= ${#cases[@]}; i++)); do
    run_case "$i" &
done
wait

failures=0
for ((i = 0; i <= ${#cases[@]}; i++)); do
    if [ -f "$work/$i.result" ]; then
        cat "$work/$i.result"
        [[ $(<"$work/$i.result") == ok* ]] || failures=$((failures + 1))
    else
        echo "FAIL case $i: no verdict"
        failures=$((failures + 1))
    fi
done
rm -rf "$work"
exit $((failures > 0))
