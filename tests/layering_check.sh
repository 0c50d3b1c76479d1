#!/bin/sh
# The folders of src/ are layers and their includes run one way:
#   api -> file -> common, and api -> encoder -> stages | simd -> stream -> tables, common
# Each folder may include itself and the folders listed for it; only api/
# sees the public headers (include/), but for the one name format that file/ shares with
# the C++ layer (zel/detail/temporary_name.hpp); include/ sees nothing of src/; no source
# file is longer than 700 lines. Prints every breach and fails when there is one.
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
status=0

allowed() {
    case $1 in
        api) echo "api file encoder common" ;;
        file) echo "file common" ;;
        encoder) echo "encoder stages simd stream tables common" ;;
        stages) echo "stages stream tables common" ;;
        simd) echo "simd stream tables common" ;;
        stream) echo "stream tables common" ;;
        tables) echo "tables" ;;
        common) echo "common" ;;
        *) echo "" ;;
    esac
}

for file in $(find src -name '*.h' -o -name '*.cpp' | sort); do
    layer=$(echo "$file" | cut -d/ -f2)
    ok=$(allowed "$layer")
    if [ -z "$ok" ]; then
        echo "$file: folder src/$layer is not a layer"
        status=1
        continue
    fi
    for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        if [ "$target" = "zel/detail/temporary_name.hpp" ]; then
            [ "$layer" = file ] || { echo "$file: includes $target"; status=1; }
            continue
        fi
        if [ -e "include/$target" ]; then
            [ "$layer" = api ] || { echo "$file: includes the public header $target"; status=1; }
            continue
        fi
        folder=${target%%/*}
        case " $ok " in
            *" $folder "*) ;;
            *) echo "$file: src/$layer may not include $target"; status=1 ;;
        esac
    done
    lines=$(wc -l < "$file")
    if [ "$lines" -gt 700 ]; then
        echo "$file: $lines lines (at most 700)"
        status=1
    fi
done

for file in $(find include -name '*.h' -o -name '*.hpp' | sort); do
    for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        [ -e "include/$target" ] || [ -e "$(dirname "$file")/$target" ] ||
            { echo "$file: includes $target from outside include/"; status=1; }
    done
done

[ $status -eq 0 ] && echo "layers: every include runs down"
exit $status
