#!/bin/sh
# Unpacks a gzip-compressed tar archive into an existing folder:
#   unpack_backup.sh ARCHIVE FOLDER
# Only folders and regular files are taken: an archive that holds links, devices or pipes is
# refused whole, so nothing it unpacks can point outside the folder. Owners and modes of the
# archive are not restored: folders get 0750 and files 0600.
# The archive is listed before anything is written: more than import_max_entries entries end with
# status 3, a file larger than upload_max_size bytes or files larger than that together with
# status 4, and nothing is unpacked then. A small archive can unpack to gigabytes, so the listing,
# which writes nothing, is the only safe place to judge it. Both bounds are the server's settings,
# read from the files beside this script (config.cfg over config.default), so that the server and
# the unpacking always judge alike. An archive that lies in the backups folder ("backups" under
# data_dir of the same settings, which only the server writes) is one the server wrote itself: the
# bounds, which are those of uploaded archives, do not apply to it, so that every backup the
# server makes can be restored; the kinds of its entries are still checked.
set -eu
umask 077
if [ "$#" -ne 2 ]; then
    echo "usage: unpack_backup.sh ARCHIVE FOLDER" >&2
    exit 2
fi
archive=$1
folder=$2
here=$(dirname -- "$0")

# The text of a setting: the first key line of config.cfg, else of config.default, read as the
# server reads them (blanks around the key and the value ignored, "#" lines commented); "" when
# neither has it.
setting_text() {
    value=
    for file in "$here/config.cfg" "$here/config.default"; do
        [ -f "$file" ] || continue
        value=$(awk -v k="$1" '
            { sub(/\r$/, ""); sub(/^\357\273\277/, ""); sub(/^[ \t]+/, "") }
            /^#/ { next }
            (at = index($0, "=")) > 0 {
                key = substr($0, 1, at - 1)
                sub(/[ \t]+$/, "", key)
                if (key != k) next
                v = substr($0, at + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", v)
                print v
                exit
            }' "$file")
        [ -z "$value" ] || break
    done
    echo "$value"
}

# The value of a numeric setting; missing, or anything but digits, gives the default.
setting() {
    value=$(setting_text "$1")
    case $value in
        '' | *[!0-9]*) value=$2 ;;
    esac
    echo "$value"
}
max_file=$(setting upload_max_size 67108864)
max_total=$max_file
max_entries=$(setting import_max_entries 10000)

# The folder a path names, with every link resolved; "" when there is none.
real_dir() {
    (CDPATH= cd -P -- "$1" 2>/dev/null && pwd -P) || true
}
data=$(setting_text data_dir)
[ -n "$data" ] || data=../../data
case $data in
    /*) ;;
    *) data="$here/$data" ;;
esac
backups=$(real_dir "$data/backups")
own=0
if [ -n "$backups" ] && [ "$(real_dir "$(dirname -- "$archive")")" = "$backups" ]; then
    own=1
fi

if [ ! -f "$archive" ]; then
    echo "unpack_backup.sh: no archive $archive" >&2
    exit 1
fi
# The listing stops at the first entry past a bound; one that does not list fails the unpacking.
# Owners are listed as numbers: a name may hold blanks, which would shift the size's field.
verdict=$(tar --numeric-owner -tvzf "$archive" 2>/dev/null | awk -v f="$max_file" \
    -v t="$max_total" -v n="$max_entries" -v own="$own" '
    { kind = substr($0, 1, 1) }
    kind != "-" && kind != "d" { print "kind"; exit }
    $2 !~ /^[0-9]+\/[0-9]+$/ || $3 !~ /^[0-9]+$/ { print "listing"; exit }
    own { next }
    ++count > n + 0 { print "entries"; exit }
    kind == "-" && ($3 + 0 > f + 0 || (total += $3) > t + 0) { print "size"; exit }
') || true
case $verdict in
    kind)
        echo "unpack_backup.sh: the archive holds entries that are neither folders nor files" >&2
        exit 1
        ;;
    listing)
        echo "unpack_backup.sh: the archive's listing cannot be read" >&2
        exit 1
        ;;
    entries)
        echo "unpack_backup.sh: the archive holds more than $max_entries entries" >&2
        exit 3
        ;;
    size)
        echo "unpack_backup.sh: the archive unpacks to more than its bound" >&2
        exit 4
        ;;
esac
# The server makes the folder before it asks for the job, and a start removes what the jobs of an
# earlier run left: a folder that is gone belongs to a job nobody waits for, which must not bring
# it back.
if [ ! -d "$folder" ]; then
    echo "unpack_backup.sh: no folder $folder" >&2
    exit 1
fi
# What the listing promised is all the unpacking may write, whatever the archive holds.
if [ "$own" -eq 0 ]; then
    ulimit -f $(((max_file + 511) / 512))
fi
tar -C "$folder" -xzf "$archive" --no-same-owner --no-same-permissions
# The server may move what is unpacked into its database as it is: the modes of its own files.
find "$folder" -type d -exec chmod 0750 {} + -o -type f -exec chmod 0600 {} +
