# Sourced by bench/run and bench/ha-run, with $data set to the data directory.
# gen NAME ORDERS FILES [ARGS...]: generated data in $data/NAME-<hash>, made once per generator
# version; ARGS go to the generator as they are.
gen() {
  local name="$1" orders="$2" files="$3"
  shift 3
  local key
  key="$(cat bench/gen_orders.py | sha1sum | cut -c1-10)-$orders-$files${*:+-$(echo "$*" | tr -c 'a-z0-9' '_')}"
  local dir="$data/$name-$key"
  if [ ! -f "$dir/expected.txt" ]; then
    echo "== generating $name: $orders orders x 5 lines in $files file(s)" >&2
    rm -rf "$dir"
    /usr/bin/python3 bench/gen_orders.py --out "$dir" --orders "$orders" --files "$files" "$@" >&2
  fi
  echo "$dir"
}
