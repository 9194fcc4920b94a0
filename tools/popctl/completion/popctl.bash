# bash completion for popctl: its commands, their options and the accounts
# of the accounts file. The words come from the popctl being completed
# ("popctl --complete ..."), so they are always those of its own table.

_popctl_words()
{
    "$_popctl_program" --complete "$@" 2>/dev/null
}

_popctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= word i command= joined=
    _popctl_program=${COMP_WORDS[0]}
    command -v "$_popctl_program" >/dev/null 2>&1 || _popctl_program=popctl
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # --option=value: one word, or three where "=" breaks words.
    if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
        joined=$prev=
    elif [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # The command: the first word that is neither an option nor its value.
    local global
    global=$(_popctl_words options)
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            [[ $word != *=* && ${COMP_WORDS[i + 1]} != = ]] &&
                grep -qxF -- "$word=" <<<"$global" && ((i++))
            continue
        fi
        [[ $word == = ]] && { ((i++)); continue; }
        command=$word
        break
    done

    local options=$global
    [[ -n $command ]] && options=$(_popctl_words options "$command")
    if [[ $prev == -* ]] && grep -qxF -- "$prev=" <<<"$options"; then
        case $prev in
        -a | --account) COMPREPLY=($(compgen -W "$(_popctl_words accounts)" -- "$cur")) ;;
        --tls) COMPREPLY=($(compgen -W "none starttls implicit" -- "$cur")) ;;
        --auth) COMPREPLY=($(compgen -W "user apop plain xoauth2" -- "$cur")) ;;
        -H | --host) COMPREPLY=($(compgen -A hostname -- "$cur")) ;;
        --*-env) COMPREPLY=($(compgen -v -- "$cur")) ;;
        --*-command | --mda) COMPREPLY=($(compgen -c -- "$cur")) ;;
        --maildir | --dir | --mailbox)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            ;;
        --*-file | --mbox | --trace | --cert | --key | -o | --output)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        *) COMPREPLY=() ;;  # a number, a name, a fingerprint
        esac
        # The word replaced is the whole --option=value.
        [[ -n $joined ]] && COMPREPLY=("${COMPREPLY[@]/#/$joined}")
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(sed 's/=$//' <<<"$options")" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$(_popctl_words commands)" -- "$cur"))
    elif [[ $command == send || $command == control ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=()
    fi
}
complete -F _popctl popctl
