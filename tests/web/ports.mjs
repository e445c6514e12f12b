// Free ports for the gateway under test; no browser needed, so the Windows smoke test shares it.
import dgram from 'node:dgram';
import net from 'node:net';

// A port nothing listens on now, on TCP and UDP alike, below the ephemeral range (from 32768
// here): a port from port 0 is one any client socket of the parallel tests may take before the
// gateway binds it.
export async function freePort() {
  const bindsOn = (socket, port) =>
    new Promise((resolve) => {
      socket.once('error', () => resolve(false));
      const done = () => socket.close(() => resolve(true));
      if (socket instanceof net.Server) socket.listen(port, '0.0.0.0', done);
      else socket.bind(port, '0.0.0.0', done);
    });
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if ((await bindsOn(net.createServer(), port)) && (await bindsOn(dgram.createSocket('udp4'), port))) return port;
  }
  throw new Error('no free port found in 200 attempts');
}
