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
NO_AUDIO_OUTPUT = "Không có thiết bị phát âm thanh"  # No audio output device (the output dialog's title)

# The playback host (--host-mode): its setup flow, its player list and its exit question.
HOST_TITLE = "Phát nhạc trên máy tính này"            # Play music on this computer
HOST_SIGN_IN_TO_SET_UP = "Đăng nhập để thiết lập"     # Sign in to set up
HOST_PAIR_WITH_CODE = "Ghép nối bằng mã"              # Pair with a code
HOST_SET_UP_MULTIPLE = "Thiết lập nhiều bộ phát"      # Set up multiple players
HOST_EMAIL = "Email"                                  # Email
HOST_PASSWORD = "Mật khẩu"                            # Password
HOST_CONTINUE = "Tiếp tục"                            # Continue
HOST_PAIRING_CODE = "Mã ghép nối "                    # "Pairing code " + the code
HOST_APPROVED_FOR = "Đã phê duyệt cho "               # "Approved for " + customer + "."
HOST_ONSITE = "Tôi đang có mặt tại địa điểm được phê duyệt"  # I am onsite at the approved location
HOST_CONTINUE_TO_LOCATION = "Tiếp tục đến địa điểm"   # Continue to location
HOST_LOCATION_TITLE_SINGLE = "Chọn địa điểm"          # Choose location
HOST_PLAYER_NAME = "Tên bộ phát"                      # Player name
HOST_CHOOSE_OUTPUT = "Chọn ngõ ra âm thanh"           # Choose audio output
HOST_OUTPUT_TITLE = "Chọn và kiểm tra ngõ ra âm thanh"  # Choose and test an audio output
HOST_OUTPUT_BOX = "Ngõ ra âm thanh"                   # Audio output
HOST_IN_USE_BY = "Đang được {owner} sử dụng"          # In use by <owner>
HOST_SUMMARY_OUTPUT = ", ngõ ra "                     # the binding card's ", output " + output
HOST_LISTEN_TEST = "Phát thử 2 giây"                  # Play 2-second test
HOST_HEARD = "Tôi đã nghe thấy tại đúng khu vực"      # I heard it in the correct area
HOST_REVIEW_SETUP = "Xem lại thiết lập"               # Review setup
HOST_FINISH_SETUP = "Hoàn tất thiết lập"              # Finish setup
HOST_PLAYER_READY = "Bộ phát đã sẵn sàng"             # Player ready
HOST_OPEN_PLAYER_LIST = "Mở danh sách bộ phát"        # Open player list
HOST_OPEN = "Mở"                                     # Open (a row's player page)
HOST_BACK_TO_LIST = "Quay lại danh sách bộ phát"      # Back to the player list
HOST_ADD_PLAYER = "Thêm bộ phát"                      # Add player
HOST_START_USING = "Bắt đầu sử dụng"                  # Start using
HOST_PLAYERS_TITLE = "Bộ phát trên máy tính này"      # Players on this computer
HOST_PLAY = "Phát"                                    # Play
HOST_PAUSE = "Tạm dừng"                               # Pause
HOST_EXIT_APP = "Thoát ứng dụng"                      # Exit app
HOST_EXIT_QUESTION = "Thoát và dừng {count} bộ phát?"  # Exit and stop <n> players?
HOST_EXIT_CONFIRM = "Thoát và dừng {count}"           # Exit and stop <n>
NO_SPEAKER_FOUND = "Không tìm thấy loa"               # No speaker found (for … / or audio output)
