#!/bin/sh
# Unpacks a gzip-compressed tar archive into a folder (made when missing):
#   unpack_backup.sh ARCHIVE FOLDER MAX_FILE MAX_TOTAL MAX_ENTRIES
# Only folders and regular files are taken: an archive that holds links, devices or pipes is
# refused whole, so nothing it unpacks can point outside the folder. Owners and modes of the
# archive are not restored: folders get 0750 and files 0600.
# The archive is listed before anything is written: more than MAX_ENTRIES entries end with status
# 3, a file larger than MAX_FILE bytes or files larger than MAX_TOTAL together with status 4, and
# nothing is unpacked then. A small archive can unpack to gigabytes, so the listing, which writes
# nothing, is the only safe place to judge it.
set -eu
if [ "$#" -ne 5 ]; then
    echo "usage: unpack_backup.sh ARCHIVE FOLDER MAX_FILE MAX_TOTAL MAX_ENTRIES" >&2
    exit 2
fi
archive=$1
folder=$2
max_file=$3
max_total=$4
max_entries=$5
if [ ! -f "$archive" ]; then
    echo "unpack_backup.sh: no archive $archive" >&2
    exit 1
fi
# The listing stops at the first entry past a bound; one that does not list fails the unpacking.
verdict=$(tar -tvzf "$archive" 2>/dev/null | awk -v f="$max_file" -v t="$max_total" \
    -v n="$max_entries" '
    { kind = substr($0, 1, 1) }
    kind != "-" && kind != "d" { print "kind"; exit }
    ++count > n + 0 { print "entries"; exit }
    kind == "-" && ($3 + 0 > f + 0 || (total += $3) > t + 0) { print "size"; exit }
') || true
case $verdict in
    kind)
        echo "unpack_backup.sh: the archive holds entries that are neither folders nor files" >&2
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
mkdir -p -- "$folder"
# What the listing promised is all the unpacking may write, whatever the archive holds.
ulimit -f $(((max_file + 511) / 512))
tar -C "$folder" -xzf "$archive" --no-same-owner --no-same-permissions
# The server may move what is unpacked into its database as it is: the modes of its own files.
find "$folder" -type d -exec chmod 0750 {} + -o -type f -exec chmod 0600 {} +
