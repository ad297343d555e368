#!/bin/sh
# Unpacks a gzip-compressed tar archive into a folder (made when missing):
#   unpack_backup.sh ARCHIVE FOLDER
# Only folders and regular files are taken: an archive that holds links, devices or pipes is
# refused whole, so nothing it unpacks can point outside the folder. Owners and modes of the
# archive are not restored.
set -eu
if [ "$#" -ne 2 ]; then
    echo "usage: unpack_backup.sh ARCHIVE FOLDER" >&2
    exit 2
fi
archive=$1
folder=$2
if [ ! -f "$archive" ]; then
    echo "unpack_backup.sh: no archive $archive" >&2
    exit 1
fi
listing=$(tar -tvzf "$archive")
if printf '%s\n' "$listing" | cut -c1 | grep -q '[^-d]'; then
    echo "unpack_backup.sh: the archive holds entries that are neither folders nor files" >&2
    exit 1
fi
mkdir -p -- "$folder"
tar -C "$folder" -xzf "$archive" --no-same-owner --no-same-permissions
