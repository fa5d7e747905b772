"""Console entry of the model host: ``render_stream_tensorhost render-stream <bundle> ...``."""

import sys


def run() -> None:
    import signal

    # A Ctrl-C, SIGTERM or closed terminal that comes while the native module loads waits until
    # the host has its own handlers, which remove what it staged, its staging directory with it
    # (the parent may die of the same signal, and cannot remove it then), and end it by that
    # signal; it never surfaces as a failed import. Their dispositions stay as inherited: one the
    # parent ignores (a job started in the background, nohup) the host ignores too.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
    from quorvane._mirrant2._tensorhost import main

    status = main(sys.argv)
    sys.exit(0 if status is None else status)
