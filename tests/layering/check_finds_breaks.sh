#!/usr/bin/env bash
# scripts/check-layering on copies of the sources, each with one break of the layering: the check
# must fail and name the break; the unchanged copy must pass.
#
#   check_finds_breaks.sh SOURCE_ROOT WORK_DIR
set -u
src=${1:?usage: check_finds_breaks.sh SOURCE_ROOT WORK_DIR}
work=${2:?usage: check_finds_breaks.sh SOURCE_ROOT WORK_DIR}
failures=0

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

copy() {
    rm -rf "$work" && mkdir -p "$work" &&
        cp -r "$src/duz" "$src/image_model" "$src/image_disassembler" "$src/fork_tool" "$src/scripts" "$work/"
}

copy
if ! out=$("$work/scripts/check-layering" "$work" 2>&1); then
    echo "FAIL unchanged sources: $out"
    failures=$((failures + 1))
fi

for c in "${cases[@]}"; do
    IFS='|' read -r name file program expected <<<"$c"
    copy
    sed -i "$program" "$work/$file"
    if out=$("$work/scripts/check-layering" "$work" 2>&1); then
        echo "FAIL $name: the check passed"
        failures=$((failures + 1))
    elif [[ $out != *"$expected"* ]]; then
        echo "FAIL $name: expected \"$expected\" in: $out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
done
rm -rf "$work"
exit $((failures > 0))
