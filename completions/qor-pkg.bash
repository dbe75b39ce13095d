# bash completion for qor-pkg: command words, their options, and package names (from the local
# catalogue for install/show/search/installing, from the installed records for remove).

_qor_pkg_catalogue() {
    local cache=/var/lib/qor-pkg/appcenter.json
    [ -r "$cache" ] || return 0
    # Every "package" value of the catalogue; one object per line is not assumed.
    grep -o '"package"[[:space:]]*:[[:space:]]*"[^"\\]*"' "$cache" 2>/dev/null |
        sed 's/.*"\([^"]*\)"$/\1/' | sort -u
}

_qor_pkg_installed() {
    local f
    for f in /usr/share/qor-applications/*.json; do
        [ -e "$f" ] || continue
        f=${f##*/}
        printf '%s\n' "${f%.json}"
    done
}

_qor_pkg() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="help version update list search show installed status installing install remove"
    local short="-h -v -u -l -s -i -r"
    if [ "$cword" -eq 1 ]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$short" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return 0
    fi

    local command=${words[1]}
    case $command in
    install | -i)
        # install <package> [-v <version>] [--without-progress], install -d <file> [--without-progress]:
        # what may stand at the word being completed, given the words before it.
        local offered=
        case $prev in
        -d)
            # A package file on disk.
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -X '!*@(.deb|.qor.gpg)' -- "$cur"; compgen -d -- "$cur")
            return 0
            ;;
        -v) return 0 ;;
        esac
        if [ "$cword" -eq 2 ]; then
            # A lone word is always a package name, even one that begins with "-".
            if [[ $cur == -* ]]; then
                offered=-d
            else
                offered=$(_qor_pkg_catalogue)
            fi
        elif [ "$cword" -eq 3 ] && [ "${words[2]}" != -d ]; then
            offered="-v --without-progress"
        elif { [ "$cword" -eq 4 ] && [ "${words[2]}" = -d ]; } ||
            { [ "$cword" -eq 5 ] && [ "${words[3]}" = -v ]; }; then
            offered=--without-progress
        fi
        mapfile -t COMPREPLY < <(compgen -W "$offered" -- "$cur")
        ;;
    show)
        if [ "$prev" = -f ]; then
            mapfile -t COMPREPLY < <(compgen -W "Package Name Author Description GUI UpdateTime Version \
                MinimumQorvixVersion AppSize DependsApps ScriptPath Port" -- "$cur")
        elif [ "$cword" -eq 2 ]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_qor_pkg_catalogue)" -- "$cur")
        elif [ "$cword" -eq 3 ]; then
            mapfile -t COMPREPLY < <(compgen -W "-f" -- "$cur")
        fi
        ;;
    search | -s | installing)
        [ "$cword" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "$(_qor_pkg_catalogue)" -- "$cur")
        ;;
    remove | -r)
        [ "$cword" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "$(_qor_pkg_installed)" -- "$cur")
        ;;
    list | -l)
        [ "$cword" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "--upgradable" -- "$cur")
        ;;
    update | -u)
        [ "$cword" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "-p" -- "$cur")
        ;;
    esac
    return 0
}

complete -F _qor_pkg qor-pkg
