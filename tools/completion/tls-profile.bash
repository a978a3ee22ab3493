# bash completion for tls-profile: commands, their options, level names and joined services.
# Installed where bash-completion loads it on demand (completions/tls-profile).

_tls_profile_services() {
    # The joined services, from the tool itself: it knows where the data store is.
    "${COMP_WORDS[0]}" --json status 2>/dev/null |
        grep -o '"service":"[^"\\]*"' | sed 's/^"service":"//; s/"$//'
}

_tls_profile() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="status get-default set-default get set join leave render reload apply regen
                    levels inspect probe check help"
    local common="--json --verbose --quiet --color --help"
    local levels="modern intermediate old"
    local command="" word i positional=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --color|--timeout|--deadline|--endpoints|--level|--stdout|--starttls) ((i++)); continue ;;
            -*) continue ;;
        esac
        if [[ -z $command ]]; then command=$word; else ((positional++)); fi
    done

    case $prev in
        --color) COMPREPLY=($(compgen -W "auto always never" -- "$cur")); return ;;
        --level) COMPREPLY=($(compgen -W "$levels" -- "$cur")); return ;;
        --starttls) COMPREPLY=($(compgen -W "smtp imap" -- "$cur")); return ;;
        --stdout) COMPREPLY=($(compgen -W "$(_tls_profile_services)" -- "$cur")); return ;;
        --endpoints) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --timeout|--deadline) return ;;
    esac

    local options=""
    case $command in
        join) options="--no-check --strict" ;;
        render) options="--stdout --level" ;;
        reload|apply) options="--timeout" ;;
        inspect) options="--level" ;;
        probe) options="--level --starttls --timeout" ;;
        check) options="--endpoints --timeout --deadline" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$common $options" -- "$cur"))
        return
    fi
    case $command in
        "") COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
        help) ((positional == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
        set-default) ((positional == 0)) && COMPREPLY=($(compgen -W "$levels" -- "$cur")) ;;
        get|inspect)
            ((positional == 0)) && COMPREPLY=($(compgen -W "$(_tls_profile_services)" -- "$cur")) ;;
        set)
            if ((positional == 0)); then
                COMPREPLY=($(compgen -W "$(_tls_profile_services)" -- "$cur"))
            elif ((positional == 1)); then
                COMPREPLY=($(compgen -W "$levels default" -- "$cur"))
            fi ;;
        probe)
            ((positional == 1)) && COMPREPLY=($(compgen -W "$(_tls_profile_services)" -- "$cur")) ;;
        join|leave) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
}

complete -F _tls_profile tls-profile
