// A Connect server built on the protocol's reference implementation for Node, serving a few
// methods of our schema so that the player's client can be checked against a peer it did not
// write. Usage: node server.mjs <folder of the code generated from our .proto files>
// It listens on 127.0.0.1 on a free port, prints "listening <port>" and stops when stdin closes.

import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { create, toBinary } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const generated = process.argv[2];
const load = (file) => import(pathToFileURL(path.join(generated, "qavi/music/v1", file)).href);
const analytics = await load("analytics_pb.js");
const auth = await load("auth_pb.js");
const catalog = await load("catalog_pb.js");
const channel = await load("channel_pb.js");
const gateway = await load("gateway_pb.js");
const station = await load("station_pb.js");
const types = await load("types_pb.js");

const beyondDouble = (1n << 53n) + 1n;
let heldStreamAborted = false;

const hex = (bytes) => Buffer.from(bytes).toString("hex");

function routes(router) {
  router.service(analytics.ReportingService, {
    // Answers with the request as this peer encodes it, so that the client can compare bytes.
    reportHealthDiagnosticRun(request) {
      return {
        runId: hex(toBinary(analytics.ReportHealthDiagnosticRunRequestSchema, request)),
        alreadyPresent: request.run?.probeResults.length === 2,
      };
    },
  });

  router.service(auth.AuthService, {
    login(request, context) {
      if (request.password !== "đúng mật khẩu") {
        throw new ConnectError("wrong e-mail or password", Code.Unauthenticated);
      }
      return {
        accessToken: context.requestHeader.get("authorization") ?? "",
        refreshToken: context.requestHeader.get("accept-encoding") ?? "",
        user: { id: "u-1", customerId: "cust-1", email: request.email, role: auth.Role.STAFF },
      };
    },
  });

  router.service(catalog.CatalogService, {
    getTrackLoudness(request) {
      const loudness = {};
      request.trackIds.forEach((id, index) => {
        loudness[id] = { gainDb: -1.5 * (index + 1), analyzerVersion: 3, measuredAt: timestampFromMs(-1) };
      });
      return { loudness };
    },
  });

  router.service(channel.ChannelService, {
    getChannel(request) {
      throw new ConnectError(`channel ${request.channelId} does not exist`, Code.NotFound,
                             { "x-peer-note": "checked" });
    },
    getTaxonomy() {
      return { taxonomy: { venues: [{ key: "cafe", label: "Quán cà phê" }], times: ["morning"] } };
    },
    unsaveChannel() {
      return {};
    },
  });

  router.service(station.StationService, {
    getStationPlayback(request) {
      return {
        playback: {
          stationId: request.stationId,
          stationVersion: beyondDouble,
          timezone: "Asia/Ho_Chi_Minh",
          resolvedAt: { seconds: -1n, nanos: 999999000 },
          localDate: "2026-03-29",
          tracks: [{ id: "t-0", title: "Mưa hồng", durationMs: 215000, sourceaudioId: -beyondDouble }],
          blocks: [{ blockId: "b-1", trackIndexes: [0, 0, 0], trackSourceChannelIds: ["c", "c", "c"] }],
        },
      };
    },
  });

  router.service(gateway.DeviceGatewayService, {
    async *subscribe(request, context) {
      const instance = request.clientInstanceId;
      yield { command: { type: types.CommandType.SET_STATION, stationId: "st-1", stationVersion: beyondDouble,
                         requestedSupportScopes: [1, 99, 3], commandId: instance } };
      yield {};
      yield { healthDiagnosticsPolicy: { periodicHealthEnabled: true }, command: { type: 77 } };
      if (instance === "fail") {
        throw new ConnectError("device revoked", Code.PermissionDenied);
      }
      if (instance === "hold") {
        await new Promise((resolve) => context.signal.addEventListener("abort", resolve));
        heldStreamAborted = true;
      }
    },
    getSupportSession(request) {
      // Lets the client ask whether the peer saw a held stream go away.
      if (request.sessionId === "held-stream-aborted") {
        return { session: { id: heldStreamAborted ? "yes" : "no" } };
      }
      return {};
    },
  });
}

const server = http.createServer(connectNodeAdapter({ routes }));
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.resume();
process.stdin.on("end", () => process.exit(0));
