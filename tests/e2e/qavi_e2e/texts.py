"""The program's own texts that the scenarios look for. A first start shows Vietnamese (the
program's default language until staff pick another), so these are the Vietnamese forms; the
English ones are in the comments."""

SIGN_IN_TITLE = "Đăng nhập thiết bị"             # Sign in to this device
SIGN_IN = "Đăng nhập"                            # Sign in
USE_PAIRING_CODE = "Dùng mã ghép nối"            # Use a pairing code
PAIR_TITLE = "Ghép nối thiết bị"                 # Pair this device
WAITING_FOR_CLAIM = "Đang chờ dashboard xác nhận"  # Waiting for the dashboard to claim this code…
PAIRING_FAILED = "Ghép nối thất bại"             # Pairing failed. Check the connection and try again.
SETTINGS = "Cài đặt"                             # Settings
LAUNCH_AT_LOGIN = "Tự mở khi đăng nhập máy"      # Launch at login
TELEMETRY_QUESTION = "Gửi nhật ký chẩn đoán cho QAVI?"  # Send diagnostic logs to QAVI?
TELEMETRY_DECLINE = "Không gửi"                  # Don't send
