# Sourced by scripts/demo (bash): the settings-file step of the demo.
# Sets one key of an ini file, in its section (names in any letter case), adding the section or
# the key where it is missing; every other line stays as it is.
ini_set() {
  local file=$1 section=$2 key=$3 value=$4 updated
  # Both programs' settings files hold passwords: a new one is readable by its owner only, as
  # the programs themselves create it.
  [[ -e "$file" ]] || (umask 077 && : >"$file")
  updated=$(awk -v section="$section" -v key="$key" -v value="$value" '
    function flush() { if (in_section && !done) { print key "=" value; done = 1 } }
    /^[ \t]*\[.*\][ \t]*$/ {
      flush()
      name = $0; gsub(/^[ \t]*\[|\][ \t]*$/, "", name)
      in_section = tolower(name) == tolower(section)
      print; next
    }
    in_section && !done {
      split($0, parts, "="); k = parts[1]; gsub(/^[ \t]+|[ \t]+$/, "", k)
      if (index($0, "=") > 0 && tolower(k) == tolower(key)) { print key "=" value; done = 1; next }
    }
    { print }
    END {
      flush()
      if (!done) { print "[" section "]"; print key "=" value }
    }' "$file")
  printf '%s\n' "$updated" >"$file"
}
