# Test-only yt-dlp plugin. The application always asks yt-dlp to impersonate Chrome, which needs a
# library Debian's yt-dlp lacks. This request handler accepts the "chrome" target and sends plain
# requests: it impersonates nothing and is only ever installed into a test HOME.
from yt_dlp.networking._urllib import UrllibRH
from yt_dlp.networking.common import register_rh
from yt_dlp.networking.impersonate import ImpersonateRequestHandler, ImpersonateTarget


@register_rh
class KadrLoopbackRH(ImpersonateRequestHandler, UrllibRH):
    RH_NAME = 'kadr_loopback'
    _SUPPORTED_IMPERSONATE_TARGET_MAP = {ImpersonateTarget('chrome'): 'chrome'}

    def _check_extensions(self, extensions):
        super()._check_extensions(extensions)
        extensions.pop('impersonate', None)
