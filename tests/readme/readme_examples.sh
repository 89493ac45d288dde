#!/usr/bin/env bash
# Runs the README's examples as they are written: every line of a ```sh block that follows a
# "<!-- readme-examples" comment, each ending in "# status N" or "# status N: ...", must exit
# with N and print on standard output each text the comment quotes ("...").
#   tests/readme/readme_examples.sh SOURCE_DIR            in SOURCE_DIR itself, after scripts/demo
#   tests/readme/readme_examples.sh SOURCE_DIR BIN_DIR    in a scratch folder laid out as
#       scripts/demo leaves the repository: build/demo/bin is BIN_DIR (the build under test),
#       build/demo/samples holds the demo's sample files
set -euo pipefail
src=$(realpath "$1")
fail() {
  echo "readme_examples: $*"
  exit 1
}

if [ $# -ge 2 ]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/build/demo"
  ln -s "$(realpath "$2")" "$root/build/demo/bin"
  "$src/scripts/make-samples" "$root/build/demo/samples"
else
  root=$src
  [ -x "$root/build/demo/bin/boardsim" ] || fail "no build/demo/bin/boardsim: run scripts/demo first"
fi

mapfile -t examples < <(awk '
  /^<!-- readme-examples/ { armed = 1; next }
  armed && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { inside = 0; armed = 0; next }
  inside' "$src/README.md")
[ ${#examples[@]} -gt 0 ] || fail "README.md marks no examples"

pattern='^(.*[^ ]) +# status ([0-9]+)(: (.*))?$'
failed=0
for line in "${examples[@]}"; do
  [[ $line =~ $pattern ]] || fail "no \"# status N\" at the end of: $line"
  command=${BASH_REMATCH[1]}
  want=${BASH_REMATCH[2]}
  note=${BASH_REMATCH[4]}
  status=0
  out=$(cd "$root" && bash -c "$command" 2>"$root/.readme-example.err") || status=$?
  err=$(cat "$root/.readme-example.err")
  rm -f "$root/.readme-example.err"
  problems=()
  [ "$status" = "$want" ] || problems+=("exited with $status, not $want")
  # Every quoted text of the note, in the order given.
  rest=$note
  while [[ $rest =~ \"([^\"]*)\"(.*) ]]; do
    text=${BASH_REMATCH[1]}
    rest=${BASH_REMATCH[2]}
    [[ $out == *"$text"* ]] || problems+=("printed no \"$text\"")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $command"
  else
    failed=1
    echo "FAILED: $command: ${problems[*]}"
    echo "--- its standard output:"
    echo "$out"
    echo "--- its standard error:"
    echo "$err"
  fi
done
exit $failed
