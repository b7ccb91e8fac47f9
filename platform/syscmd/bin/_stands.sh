# What stands at a name, as a refusal to write there says it (sourced by the stand-ins and the start script).
what_stands() {
  if [ -L "$1" ]; then
    echo "a symbolic link (to $(readlink "$1"))"
  elif [ -d "$1" ]; then
    echo "a folder"
  elif [ -p "$1" ]; then
    echo "a fifo"
  elif [ -f "$1" ] && [ "$(stat -c %h "$1")" != 1 ]; then
    echo "a second name of another file (a hard link: $(stat -c %h "$1") names)"
  elif [ -f "$1" ]; then
    echo "a regular file"
  else
    echo "a special file"
  fi
}
