# fish completion for rowsift: the options as the manual page writes them
# (rowsift folds their letter case and reads only their first two
# characters), also with / in front, and the file to sort: a relative
# name, since one beginning with / is an option, and so is one beginning
# with ~, which the shell turns into an absolute name, so no file names
# are offered for either.  -? is left out, as an unquoted ? is a pattern
# to the shell (-H does the same).
complete -c rowsift -o R -d 'Reverse order'
complete -c rowsift -o F -d 'Compare as floating-point numbers'
complete -c rowsift -o G -d 'Compare as dates day.month.year'
complete -c rowsift -o U -d 'Compare as dates month-day-year'
complete -c rowsift -o H -d 'Show the usage banner'
complete -c rowsift -l help -d 'Show the usage banner'
complete -c rowsift -l version -d 'Show the version'
complete -c rowsift -n 'string match -qr -- "^[/~]" (commandline -ct)' -f
complete -c rowsift -n 'string match -q -- "/*" (commandline -ct)' -a '/R /F /G /U /H'
