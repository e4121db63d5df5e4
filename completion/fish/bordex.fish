# fish completion for bordex: option letters only (arguments that are not
# options are ignored), so no file names.  Exactly one action letter is
# allowed: once one is given, only the echo letter -e is left.  After --,
# --help or --version no option counts.  -? is left out, as an unquoted ?
# is a pattern to the shell (-h does the same).

# Succeeds when the options have ended before the word under the cursor,
# or a word so far, that one included, holds one of the letters.
function __bordex_given -a letters
    for word in (commandline -opc)[2..-1]
        switch $word
            case -- --help --version
                return 0
            case '--*'
            case '-*'
                string match -qir -- "[$letters]" (string sub -s 2 -- $word); and return 0
        end
    end
    set -l word (commandline -ct)
    string match -qr -- '^-[^-]' $word; or return 1
    string match -qir -- "[$letters]" (string sub -s 2 -- $word)
end

complete -c bordex -f
complete -c bordex -n 'not __bordex_given wparxc' -s w -d 'Replace the clipboard text with standard input'
complete -c bordex -n 'not __bordex_given wparxc' -s p -d 'Put standard input in front of the clipboard text'
complete -c bordex -n 'not __bordex_given wparxc' -s a -d 'Put standard input behind the clipboard text'
complete -c bordex -n 'not __bordex_given wparxc' -s r -d 'Copy the clipboard text to standard output'
complete -c bordex -n 'not __bordex_given wparxc' -s x -d 'Run the clipboard text as a command'
complete -c bordex -n 'not __bordex_given wparxc' -s c -d 'Empty the clipboard'
complete -c bordex -n 'not __bordex_given e' -s e -d 'Echo: pass the text on to standard output too'
complete -c bordex -n 'not __bordex_given wparxc' -s h -d 'Show the usage text'
complete -c bordex -n 'not __bordex_given wparxc' -l help -d 'Show the usage text'
complete -c bordex -n 'not __bordex_given wparxc' -l version -d 'Show the version'
