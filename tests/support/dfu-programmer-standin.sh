#!/bin/sh
# Stands in for dfu-programmer in tests: never touches a device.
#   DFU_STANDIN_LOG           file that gets one line per run: the arguments, space separated
#   DFU_STANDIN_EXIT_<VERB>   exit code for that verb (ERASE, FLASH, START); default 0
#   DFU_STANDIN_HANG_<VERB>=1 the run never ends by itself
#   DFU_STANDIN_CRASH_<VERB>=1 the run dies of a signal
#   DFU_STANDIN_COPY          file that gets a copy of the image a flash run names
# The verb is the second argument ("atxmega128a4u erase").

if [ -n "$DFU_STANDIN_LOG" ]; then
    printf '%s\n' "$*" >> "$DFU_STANDIN_LOG"
fi

verb=$(printf '%s' "$2" | tr '[:lower:]' '[:upper:]')
case "$verb" in
    ERASE|FLASH|START) ;;
    *) echo "dfu-programmer stand-in: unknown command '$2'" >&2; exit 2 ;;
esac

if [ "$verb" = FLASH ] && [ -n "$DFU_STANDIN_COPY" ]; then
    # The image is the last argument.
    for image in "$@"; do :; done
    cp "$image" "$DFU_STANDIN_COPY" || exit 3
fi

eval "hang=\${DFU_STANDIN_HANG_$verb:-0}"
if [ "$hang" = 1 ]; then
    # exec, so killing this process ends the wait too.
    exec sleep 3600
fi

eval "crash=\${DFU_STANDIN_CRASH_$verb:-0}"
if [ "$crash" = 1 ]; then
    kill -9 $$
fi

eval "code=\${DFU_STANDIN_EXIT_$verb:-0}"
echo "dfu-programmer stand-in: $verb done"
exit "$code"
