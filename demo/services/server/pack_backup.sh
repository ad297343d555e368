#!/bin/sh
# Packs what a folder holds into a gzip-compressed tar archive:
#   pack_backup.sh ARCHIVE FOLDER
# The archive is written under a hidden name beside its place and renamed only when complete,
# so nobody downloads or restores half an archive. Names come only as arguments: nothing of them
# is ever read by a shell.
set -eu
# The archive holds every document it packs: its owner's alone, whatever umask the caller gave.
umask 077
if [ "$#" -ne 2 ]; then
    echo "usage: pack_backup.sh ARCHIVE FOLDER" >&2
    exit 2
fi
archive=$1
folder=$2
if [ ! -d "$folder" ]; then
    echo "pack_backup.sh: no folder $folder" >&2
    exit 1
fi
part="$(dirname -- "$archive")/.$(basename -- "$archive").part"
trap 'rm -f -- "$part"' EXIT
# The folder may hold second names of the database's files: they go in as files, as the unpacking
# takes nothing else. Their link counts change while other jobs' folders go, which tar takes for a
# change of the file (status 1); their bytes never change, as every writer of the database
# replaces a document whole.
status=0
tar --hard-dereference --warning=no-file-changed -C "$folder" -czf "$part" -- . || status=$?
if [ "$status" -gt 1 ]; then
    exit "$status"
fi
chmod 0600 -- "$part"
mv -f -- "$part" "$archive"
