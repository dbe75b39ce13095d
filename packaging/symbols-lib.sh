# shellcheck shell=bash
# Sourced by dl-depends and symbols-check: reading Debian symbols files, the record of the package
# version that first exported each symbol of a shared library.

# symbols_section MULTIARCH SONAME: prints the part of the owning package's symbols file that is about
# SONAME (its header line "SONAME PACKAGE TEMPLATE", alternative templates, symbol lines), or fails
# with a message when no installed package holds the library or its package has no symbols file.
symbols_section() {
    local multiarch=$1 soname=$2 owner file
    owner=$(dpkg-query -S "*/$multiarch/$soname" 2>/dev/null | awk 'NR == 1 { print $1 }')
    owner=${owner%:}
    if [[ -z $owner ]]; then
        echo "no installed package holds $multiarch/$soname" >&2
        return 1
    fi
    file=$(dpkg-query --control-path "$owner" symbols 2>/dev/null || true)
    if [[ -z $file || ! -f $file ]]; then
        echo "$owner has no symbols file (needed for $soname)" >&2
        return 1
    fi
    awk -v soname="$soname" '
        /^[^ |*#]/ { inside = ($1 == soname) }
        inside { print }
    ' "$file"
}

# symbols_min SECTION_FILE NAME...: for each NAME ("symbol", or "symbol@VERSIONTAG" for one version of
# it), prints "NAME MINVER TEMPLATE" from a section made by symbols_section (TEMPLATE 0 is the main
# dependency line, others an alternative), or "NAME -" when the library does not export it. A name
# without a tag that the library exports in several versions gets the highest.
symbols_min() {
    local section=$1
    shift
    printf '%s\n' "$@" | awk '
        FNR == NR {
            if ($0 ~ /^ /) {
                split($1, at, "@")
                key[$1] = $2 " " ($3 == "" ? 0 : $3)
                if (!(at[1] in plain) || newer($2, plainver[at[1]])) {
                    plain[at[1]] = $2 " " ($3 == "" ? 0 : $3)
                    plainver[at[1]] = $2
                }
            }
            next
        }
        {
            if ($1 in key) print $1, key[$1]
            else if (index($1, "@") == 0 && ($1 in plain)) print $1, plain[$1]
            else print $1, "-"
        }
        # Enough of dpkg version order for upstream versions made of numbers and dots.
        function newer(a, b,    x, y, n, i) {
            n = split(a, x, /[.~+-]/)
            split(b, y, /[.~+-]/)
            for (i = 1; i <= n || (i in y); i++) {
                if (x[i] + 0 != y[i] + 0) return x[i] + 0 > y[i] + 0
            }
            return 0
        }
    ' "$section" -
}

# symbols_dependency SECTION_FILE VERSION: the section's main dependency with its #MINVER# made
# ">= VERSION" ("libcurl4 (>= 7.85.0)").
symbols_dependency() {
    local section=$1 version=$2 template
    template=$(awk 'NR == 1 { $1 = ""; sub(/^ /, ""); print; exit }' "$section")
    echo "${template//\#MINVER\#/(>= $version)}"
}

# version_max V...: the highest of the versions, in dpkg's order.
version_max() {
    local best='' v
    for v in "$@"; do
        if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then
            best=$v
        fi
    done
    echo "$best"
}

# dl_sources SRCDIR: the product's source files that open a library themselves (internal/pkg/dl).
dl_sources() {
    grep -rlE --include='*.cpp' 'QOR_DL_SYM\(' "$1/internal" "$1/cmd" | sort
}

# dl_soname FILE: the one library name ("libfoo.so.N") that FILE opens.
dl_soname() {
    local names
    names=$(grep -oE '"lib[A-Za-z0-9_+-]+\.so\.[0-9]+"' "$1" | tr -d '"' | sort -u)
    if [[ $(wc -w <<<"$names") -ne 1 ]]; then
        echo "$1: opens ${names:-no library} (one library name per file expected)" >&2
        return 1
    fi
    echo "$names"
}

# dl_symbols FILE: the names FILE binds with QOR_DL_SYM(slot, name), a call split over lines included.
dl_symbols() {
    tr '\n' ' ' <"$1" | grep -oE 'QOR_DL_SYM\([^,()]+,[[:space:]]*[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\)' |
        sed -E 's/.*,[[:space:]]*([A-Za-z0-9_]+)[[:space:]]*\)$/\1/' | sort -u
}
