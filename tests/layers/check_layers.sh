#!/usr/bin/env bash
# Checks that every library under src/ includes only headers of its own layer or below.
# Usage: check_layers.sh <source root>
set -u
src="$1/src"

# Folder -> the folders whose headers it may include (itself included).
declare -A allowed=(
    [platform]="platform"
    [core]="core platform"
    [devices]="devices core platform"
    [cloud]="cloud devices core platform"
    [files]="files core platform"
    [fileservice]="fileservice files cloud devices core platform"
    [link]="link fileservice files cloud devices core platform"
    [fileops]="fileops link fileservice files cloud devices core platform"
    [backup]="backup fileops link fileservice files cloud devices core platform"
    [app]="app backup fileops link fileservice files cloud devices core platform"
    [cli]="cli fileops link fileservice files cloud devices core platform"
)

# Header name -> folder that owns it.
declare -A owner=()
while IFS= read -r h; do
    rel="${h#"$src"/}"
    owner["$(basename "$h")"]="${rel%%/*}"
done < <(find "$src" -name '*.h')

status=0
while IFS= read -r f; do
    rel="${f#"$src"/}"
    layer="${rel%%/*}"
    if [ -z "${allowed[$layer]+x}" ]; then
        echo "$rel: folder '$layer' has no place in the layer list of this check"
        status=1
        continue
    fi
    while IFS= read -r inc; do
        name="$(basename "$inc")"
        dep="${owner[$name]:-}"
        [ -n "$dep" ] || continue
        case " ${allowed[$layer]} " in
            *" $dep "*) ;;
            *) echo "$rel includes $inc from '$dep', a layer above or beside '$layer'"; status=1 ;;
        esac
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
done < <(find "$src" \( -name '*.h' -o -name '*.cpp' \))

[ $status -eq 0 ] && echo "Every library includes only its own layer or below."
exit $status
