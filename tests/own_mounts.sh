#!/usr/bin/env bash
# own_mounts.sh COMMAND [ARG...]: runs COMMAND, as root, in a mount namespace
# of its own with / made private, so that nothing mounted there reaches
# another namespace. A root that is no mount point, as in a chroot, cannot
# be made private, but a bind of it onto itself can: ".." from the root
# leads into that bind, and chroot enters it, at the same paths.
set -euo pipefail
# chroot starts in /, where a relative path to this script leads nowhere.
self=$(realpath "$0")
case ${SNIPX_OWN_MOUNTS:-} in
  '')
    exec env SNIPX_OWN_MOUNTS=new unshare -m --propagation unchanged bash "$self" "$@"
    ;;
  new)
    if ! mount --make-rprivate / 2>/dev/null; then
      mount --rbind / /
      exec env SNIPX_OWN_MOUNTS=bound SNIPX_OWN_MOUNTS_CWD="$PWD" chroot /.. bash "$self" "$@"
    fi
    ;;
  bound)
    cd "$SNIPX_OWN_MOUNTS_CWD"
    mount --make-rprivate /
    ;;
esac
unset SNIPX_OWN_MOUNTS SNIPX_OWN_MOUNTS_CWD
exec "$@"
