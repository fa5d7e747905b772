"""quorvane: a talking avatar rendered on your own machine, from speech to lip-synced frames.

Offline, an avatar and speech give frames (RGB arrays, 720 x 416 x 3 at 20 fps) or an MP4::

    import quorvane

    with quorvane.open("demo/avatar.imx") as avatar:
        n_frames = avatar.render("demo/speech.wav", out_mp4="hello.mp4")
        for frame in avatar.render("demo/speech.wav"):
            pass  # frame: a uint8 array, height x width x 3

Live, ``quorvane.AsyncAvatar`` (also ``quorvane.AsyncQuorvane``) takes pushed speech and yields a
paced stream of frames in an asyncio loop; ``help(quorvane.AsyncAvatar)`` has a complete example.
What ``open`` and ``render`` refuse is raised as ``quorvane.AvatarError``: ``InvalidAvatar``,
``NotSupported`` or ``Failed``. Everything is loaded on first use, so ``import quorvane`` costs
nothing and works even where the extension modules are not installed. The README is the guide.
"""

__all__ = [
    "open",
    "AsyncAvatar",
    "AsyncQuorvane",
    "AvatarError",
    "InvalidAvatar",
    "NotSupported",
    "Failed",
    "QuorvaneError",
    "ModelNotFoundError",
    "RuntimeNotReadyError",
]

# Each public name, and the module and name it is taken from: the very objects that the package
# raises and returns, never copies, so `except quorvane.InvalidAvatar` catches what `open` raises.
_LAZY = {
    "open": ("._open", "open"),
    "AsyncAvatar": ("._avatar", "AsyncAvatar"),
    "AsyncQuorvane": ("._avatar", "AsyncAvatar"),
    "AvatarError": ("._errors", "AvatarError"),
    "InvalidAvatar": ("._errors", "InvalidAvatar"),
    "NotSupported": ("._errors", "NotSupported"),
    "Failed": ("._errors", "Failed"),
    "QuorvaneError": ("._exceptions", "QuorvaneError"),
    "ModelNotFoundError": ("._exceptions", "ModelNotFoundError"),
    "RuntimeNotReadyError": ("._exceptions", "RuntimeNotReadyError"),
}


def __getattr__(name):
    try:
        module, attr = _LAZY[name]
    except KeyError:
        raise AttributeError(f"module 'quorvane' has no attribute {name!r}") from None
    import importlib

    value = getattr(importlib.import_module(module, __name__), attr)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
